// The call trace: one line per driver call, appended to a file, written by
// the kit's record writer as the spy's call lines are (driver/kit/RECORD.md).
// A line holds the arguments, the status and, on failure, the message; never
// an answer, a PIN, a PUK or a key: APDU data is shown only for instructions
// that carry none of them.  The cardholder's data among the arguments (the check
// information, the data written) is masked to its shape, unless
// SSCARD_SIM_TRACE_CARDHOLDER_DATA=show.
#pragma once

#include "arguments.h"

#include "drivercontract.h"

#include <string>
#include <string_view>

namespace sim {

class Trace
{
public:
    Trace() = default;
    ~Trace();
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;

    // Empty: no trace.  The file is opened at the first line and kept open.
    void setPath(std::string path);
    const std::string &path() const { return path_; }
    // Appends the call's line: its inputs named after its row, and the
    // message only when the status is a failure.  A trace that cannot be
    // written never fails a call; it is said once on standard error.
    void record(const sscard::contract::Function &row, const CallArguments &arguments, int status,
                std::string_view text);

private:
    bool open();
    void complain(const char *reason);

    std::string path_;
    int descriptor_ = -1;
    bool complained_ = false;
    bool cardholderDataShown_ = false;
};

} // namespace sim
