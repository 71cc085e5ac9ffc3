// The call trace: one line per driver call, appended to a file.  A line holds
// the arguments, the status and, on failure, the message; never an answer,
// a PIN, a PUK or a key: callers mark secret arguments hidden, and APDU data
// is shown only for instructions that carry none.
#pragma once

#include "bytes.h"

#include <ctime>
#include <string>
#include <string_view>

namespace sim {

class TraceArgs
{
public:
    TraceArgs &add(const char *name, long long value);
    TraceArgs &add(const char *name, const char *text);
    TraceArgs &hidden(const char *name);
    TraceArgs &hex(const char *name, const Bytes &bytes);
    // A command APDU: the header always, the data only of SELECT, READ
    // BINARY and GET CHALLENGE; of any other instruction (VERIFY, CHANGE
    // REFERENCE DATA, RESET RETRY COUNTER carry PINs) only its length.
    TraceArgs &apdu(const char *name, const Bytes &command);
    const std::string &text() const { return text_; }

private:
    void separate();
    std::string text_;
};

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
    // Appends "<local time with ms> function(args) -> status[: message]",
    // the message only when the status is a failure.  A trace that cannot be
    // written never fails a call; it is said once on standard error.
    void record(std::string_view function, const TraceArgs &args, int status,
                std::string_view text);

private:
    bool open();
    void complain(const char *reason);
    void appendTime(std::string &line);

    std::string path_;
    int descriptor_ = -1;
    bool complained_ = false;
    std::time_t second_ = 0;
    std::string secondText_;
};

constexpr std::size_t kTracedTextMax = 200;

} // namespace sim
