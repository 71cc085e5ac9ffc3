// The call trace: one line per driver call, appended to a file.  Secrets
// (PINs, PIN-pad entries, keys) are never written; callers mark them hidden.
#pragma once

#include "bytes.h"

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
    const std::string &text() const { return text_; }

private:
    void separate();
    std::string text_;
};

class Trace
{
public:
    void setPath(std::string path) { path_ = std::move(path); }
    const std::string &path() const { return path_; }
    // Appends "<local time with ms> function(args) -> status[: message]".
    // A trace that cannot be written is skipped: it must never fail a call.
    void record(std::string_view function, const std::string &args, int status,
                std::string_view message) const;

private:
    std::string path_;
};

constexpr std::size_t kTracedTextMax = 200;

} // namespace sim
