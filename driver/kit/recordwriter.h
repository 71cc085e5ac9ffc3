// The lines of a call record, written here alone for the spy's record and
// the simulator's trace: a call's start line, its line when it returns, its
// cut-short line when a signal or the process's end comes first, the lines
// of the recording tool's own and the summary per function, each as text
// for people or as a JSON object for scripts, and in the diffable form
// without times, durations and thread numbers.  RECORD.md beside this file
// describes every line and field.
//
//   2026-12-18 12:34:56.789 [4711] → iUnblockPIN(cardType=3, checkInfo="999999|")
//   2026-12-18 12:34:56.789 [4711] iUnblockPIN(cardType=3, checkInfo="999999|") -> 0: "" (812 us)
//   2026-12-18 12:34:56.789 [4711] iUnblockPIN(cardType=3, checkInfo="999999|") -> crashed: SIGSEGV
#pragma once

#include "callrecord.h"
#include "safetext.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sscard::kit {

struct RecordForm
{
    bool json = false;
    bool diffable = false;
    bool cardholderDataShown = false;
};

// What every line of one call begins with, formatted once before the call,
// so that a signal handler can write the call's cut-short line from it.
struct CallHead
{
    std::string stamp;     // the time and thread; empty in the diffable form
    std::string function;  // the name, as it stands in the line
    std::string arguments; // text: "a=1, b=\"x\"", JSON: {"a":1,"b":"x"}
};

CallHead callHead(const RecordForm &form, const Record &record);

// The lines below are appended to line, which a caller may keep from call
// to call so that a busy one allocates nothing.
void appendStartLine(std::string &line, const RecordForm &form, const CallHead &head);
// The line of a call that returned: its status, answer, duration and notes.
void appendCallLine(std::string &line, const RecordForm &form, const CallHead &head,
                    const Record &record);

// How a call that did not return ended.
struct CutShort
{
    int signal = 0;               // the signal that ends the process, 0 for none
    bool struck = false;          // the signal is a fault of this call's own thread
    const char *fate = "";        // without a signal: how the process ends
    std::int64_t nanoseconds = 0; // how long the call had run
};

// The line of a call a signal or the process's end cut short, with its
// fate.  Async-signal-safe: no allocation, no lock.
void appendCutShortLine(SafeText &line, const RecordForm &form, const CallHead &head,
                        const CutShort &cut);

// What the first line of a record in which the cardholder's data is shown
// says, on its own or after "; " at the end of the line.
inline constexpr std::string_view kShownInClear = "the cardholder's data is shown in clear";

// A line of the recording tool's own, e.g. where the calls go.
std::string toolLine(const RecordForm &form, std::chrono::system_clock::time_point time,
                     long thread, std::string_view text);

// One function's totals in the summary.  microseconds holds the measured
// durations, sorted here in place.
struct SummaryRow
{
    std::string_view function;
    long long calls = 0;
    long long failures = 0;
    long long notes = 0;
    long long totalMicroseconds = 0;
    std::span<long long> microseconds;
};

// The summary of the rows, which come in the contract's order and are put
// slowest in total first but in the diffable form; nothing for no rows.
// Async-signal-safe: the rows are sorted in place, nothing is allocated.
void appendSummary(SafeText &out, const RecordForm &form, std::span<SummaryRow> rows);
// In place of the summary when the totals could not be read.
void appendSummaryUnavailable(SafeText &out, const RecordForm &form);

} // namespace sscard::kit
