// The outcome of a run, and its three forms: a report for people, JUnit XML
// for CI dashboards, JSON for scripts.
#pragma once

#include "checks.h"
#include "identity.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sscard::check {

// What a failure was, for scripts and dashboards: its kind (see
// isolation.h), the function at fault, and for a write past a buffer that
// buffer, its size and how far past it the driver wrote.
struct Fault
{
    std::string kind;
    std::string function;
    std::string buffer;
    std::size_t size = 0;
    std::size_t overrunBytes = 0;
    // The failure status answered, when that is the fault.
    std::optional<int> status;
};

struct Result
{
    Result() = default;
    Result(std::string group, std::string name, Outcome outcome, std::string reason = {},
           double seconds = 0, nlohmann::json measurements = nullptr)
        : group(std::move(group))
        , name(std::move(name))
        , outcome(outcome)
        , reason(std::move(reason))
        , seconds(seconds)
        , measurements(std::move(measurements))
    {
    }

    std::string group;
    std::string name;
    Outcome outcome = Outcome::Pass;
    std::string reason;
    double seconds = 0;
    nlohmann::json measurements;
    Fault fault; // for a failure
};

struct Report
{
    std::string library;
    int cardType = 0;
    bool cardholderDataShown = false;
    Identity identity;
    std::vector<Result> results; // grouped, groups in the order of kGroups
    double seconds = 0;

    int count(Outcome outcome) const;
};

// The groups with a line per check, then "N passed, N failed, N skipped".
std::string formatText(const Report &report);
std::string formatJUnit(const Report &report);
nlohmann::json toJson(const Report &report);

// Text as XML character data or attribute value: markup escaped, characters
// XML 1.0 does not allow replaced.
std::string xmlEscape(const std::string &text);

} // namespace sscard::check
