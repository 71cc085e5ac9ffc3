// This run against an earlier one: what a new build of the driver broke,
// what it fixed, and which calls became much slower or faster.  Both sides
// are --json reports, so a comparison reads only fields, never reasons.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace sscard::check {

struct BaselineError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// An earlier --json report; throws BaselineError naming what is wrong with
// the file.
nlohmann::json readBaseline(const std::string &path);

// The comparison of two reports, as the JSON report holds it under
// "comparison":
//   regressions  checks that passed or were skipped and now fail, or that
//                fail with another kind or in another function
//   fixes        checks that failed and now pass
//   nowSkipped   checks that passed and are now skipped (pointing at the
//                failure that took their data, or withheld by the options)
//   new, removed checks only one of the reports has
//   timingShifts timed functions whose median moved more than twice and by
//                more than 1 ms
// each entry with the check's group, name and its outcome on both sides.
nlohmann::json compareReports(const nlohmann::json &before, const nlohmann::json &after);

// Whether the comparison holds a regression.
bool regressed(const nlohmann::json &comparison);

// The comparison for the readable report, printed after the checks.
std::string formatComparison(const nlohmann::json &comparison);

} // namespace sscard::check
