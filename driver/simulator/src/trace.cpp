#include "trace.h"

#include "functions.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr std::size_t kApduHeaderSize = 5;

// Instructions whose data is no secret.
bool showsData(std::uint8_t instruction)
{
    return instruction == 0xA4 || instruction == 0xB0 || instruction == 0x84;
}

} // namespace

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

TraceArgs &TraceArgs::apdu(const char *name, const Bytes &command)
{
    if (command.size() <= kApduHeaderSize || showsData(command[1]))
        return hex(name, command);
    hex(name, take(command, kApduHeaderSize));
    separate();
    text_ += "data=***(" + std::to_string(command.size() - kApduHeaderSize) + " bytes)";
    return *this;
}

Trace::~Trace()
{
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

void Trace::setPath(std::string path)
{
    if (path == path_)
        return;
    if (descriptor_ >= 0)
        ::close(descriptor_);
    descriptor_ = -1;
    complained_ = false;
    path_ = std::move(path);
}

void Trace::complain(const char *reason)
{
    if (complained_)
        return;
    complained_ = true;
    std::fprintf(stderr, "SSCardDriver simulator: trace %s not written: %s\n", path_.c_str(),
                 reason);
}

bool Trace::open()
{
    // Without O_NONBLOCK, opening a FIFO that nobody reads would wait for
    // ever; only a regular file is written, so no write can block either.
    descriptor_ = ::open(path_.c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (descriptor_ < 0) {
        complain(std::strerror(errno));
        return false;
    }
    struct stat info;
    if (::fstat(descriptor_, &info) != 0 || !S_ISREG(info.st_mode)) {
        complain("not a regular file");
        ::close(descriptor_);
        descriptor_ = -1;
        return false;
    }
    return true;
}

void Trace::appendTime(std::string &line)
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The local date and time change once a second; only the milliseconds
    // are formatted at every line.
    if (seconds != second_ || secondText_.empty()) {
        std::tm local{};
        localtime_r(&seconds, &local);
        char text[32];
        secondText_.assign(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local));
        second_ = seconds;
    }
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis));
    line.append(secondText_).append(fraction);
}

void Trace::record(std::string_view function, const TraceArgs &args, int status,
                   std::string_view text)
{
    if (path_.empty())
        return;
    if (descriptor_ < 0 && !open())
        return;
    std::string line;
    line.reserve(64 + function.size() + args.text().size());
    appendTime(line);
    line.append(" ").append(function).append("(").append(args.text()).append(") -> ");
    line.append(std::to_string(status));
    if (failed(function, status) && !text.empty())
        line.append(": ").append(printable(truncateUtf8(text, kTracedTextMax)));
    line.push_back('\n');
    // One unbuffered write of the whole line with O_APPEND keeps the lines of
    // several processes that share the trace apart.
    if (::write(descriptor_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        complain(std::strerror(errno));
}

} // namespace sim
