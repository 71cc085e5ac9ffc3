#include "trace.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace sim {

void TraceArgs::separate()
{
    if (!text_.empty())
        text_ += ", ";
}

TraceArgs &TraceArgs::add(const char *name, long long value)
{
    separate();
    text_ += std::string(name) + "=" + std::to_string(value);
    return *this;
}

TraceArgs &TraceArgs::add(const char *name, const char *value)
{
    separate();
    text_ += name;
    if (value == nullptr) {
        text_ += "=null";
        return *this;
    }
    const std::string_view whole(value, strnlen(value, kTracedTextMax + 1));
    text_ += "=\"" + printable(truncateUtf8(whole, kTracedTextMax)) + "\"";
    if (whole.size() > kTracedTextMax)
        text_ += "...";
    return *this;
}

TraceArgs &TraceArgs::hidden(const char *name)
{
    separate();
    text_ += std::string(name) + "=***";
    return *this;
}

TraceArgs &TraceArgs::hex(const char *name, const Bytes &bytes)
{
    separate();
    text_ += std::string(name) + "=" + toHex(take(bytes, kTracedTextMax / 2));
    if (bytes.size() > kTracedTextMax / 2)
        text_ += "...";
    return *this;
}

void Trace::record(std::string_view function, const std::string &args, int status,
                   std::string_view message) const
{
    if (path_.empty())
        return;
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const long millis = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char millisText[8];
    std::snprintf(millisText, sizeof millisText, ".%03ld", millis);
    std::string line = std::string(stamp) + millisText + " " + std::string(function) + "(" + args +
                       ") -> " + std::to_string(status);
    if (status != 0 && !message.empty())
        line += ": " + printable(truncateUtf8(message, kTracedTextMax));
    line += "\n";
    // One write of the whole line with O_APPEND keeps lines of several
    // processes that share the trace apart.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const ssize_t written = ::write(fd, line.data(), line.size());
    static_cast<void>(written);
    ::close(fd);
}

} // namespace sim
