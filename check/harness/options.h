// The command line of sscard-check.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sscard::check {

// The groups, in the order they run and are reported.
inline const std::vector<std::string> kGroups = {"symbols", "answers", "reader", "direct",
                                                 "chains",  "changes", "timing", "removal"};

// How long a person at the reader is given to take the card out or to put
// it back, and how many times a run with --interactive waits for that.
inline constexpr std::chrono::milliseconds kCardMoveWait{60000};
inline constexpr int kCardMovesWaited = 4;

struct Options
{
    std::string library;
    int cardType = 3;
    bool allowChanges = false;
    bool pinPad = false;
    // A person at the reader takes the card out and puts it back when told
    // (--interactive).
    bool interactive = false;
    int repeat = 20;
    std::set<std::string> only; // empty: every group
    std::string junitFile;
    std::string jsonFile;
    std::chrono::milliseconds timeout{30000};
    std::chrono::milliseconds deadline{600000};
    // A soak run's length (--duration); 0: none.
    std::chrono::milliseconds duration{0};
    // Threads that make the read-only calls at once (--threads); 0: none.
    int threads = 0;
    double maxMs = 1000;
    std::map<std::string, double> maxMsByFunction;
    std::size_t memoryLimitMiB = 1024;
    // Given by the tester, in place of the one the basic information holds.
    std::string checkInfo;
    bool showCardholderData = false;
    // An earlier report (--json) to compare this run with.
    std::string baselineFile;
    // The command line after the program's name, for the report.
    std::vector<std::string> arguments;

    bool runs(const std::string &group) const { return only.empty() || only.count(group) > 0; }
    double maxMsFor(const std::string &function) const
    {
        const auto own = maxMsByFunction.find(function);
        return own == maxMsByFunction.end() ? maxMs : own->second;
    }
};

// What the command line asks for: a run, or a text to print and an exit
// status (help, version, a usage error).
struct Parsed
{
    std::optional<Options> options;
    std::string message;
    int exitStatus = 0;
};

// The library checked when --library is not given: the one the build links.
std::string defaultLibrary();

Parsed parseCommandLine(int argc, char **argv);

} // namespace sscard::check
