// Runs the checks the options ask for, one child process each, and gathers
// their verdicts into a report.
#pragma once

#include "options.h"
#include "report.h"

#include <optional>
#include <string>

namespace sscard::check {

struct Run
{
    Report report;
    // Set when the library cannot be loaded at all; nothing else ran.
    std::optional<std::string> loadFailure;
};

Run runChecks(const Options &options);

} // namespace sscard::check
