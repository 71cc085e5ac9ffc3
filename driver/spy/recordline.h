// The spy's record lines.  A call has two: its start line, written before
// it is forwarded so that a call that never returns is named even when the
// process is killed outright; and its line, written when it returns or, in
// place of that, when a signal or the process's end cuts it short, with its
// fate.
// The two forms (text for people, JSON for scripts) and the diffable form,
// without times, durations and thread numbers, are written here alone.
//
//   2026-12-18 12:34:56.789 [4711] → iUnblockPIN(cardType=3, checkInfo="999999|")
//   2026-12-18 12:34:56.789 [4711] iUnblockPIN(cardType=3, checkInfo="999999|") -> 0: "" (812 us)
//   2026-12-18 12:34:56.789 [4711] iUnblockPIN(cardType=3, checkInfo="999999|") -> crashed: SIGSEGV
#pragma once

#include "callrecord.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace sscard::spy {

struct RecordForm
{
    bool json = false;
    bool diffable = false;
    bool cardholderDataShown = false;
};

// What every line of one call begins with, formatted once before the call.
struct CallHead
{
    std::string stamp;     // the time and thread; empty in the diffable form
    std::string function;  // the name, as it stands in the line
    std::string arguments; // text: "a=1, b=\"x\"", JSON: {"a":1,"b":"x"}
};

CallHead callHead(const RecordForm &form, const kit::Record &record);
// The lines are appended to line, which a caller keeps from call to call.
void appendStartLine(std::string &line, const RecordForm &form, const CallHead &head);
// The line of a call that returned: its status, answer, duration and notes.
void appendCallLine(std::string &line, const RecordForm &form, const CallHead &head,
                    const kit::Record &record);
// (The line of a call a signal or the process's end cut short, with its
// fate, is written by Recorder::end() from the call's head, without an
// allocation, as a signal handler must.)

// A line of the spy's own, e.g. where the calls go.
std::string spyLine(const RecordForm &form, const std::string &text);

// A JSON string's content: '"', '\\' and control characters escaped.
void appendJsonEscaped(std::string &out, std::string_view text);

} // namespace sscard::spy
