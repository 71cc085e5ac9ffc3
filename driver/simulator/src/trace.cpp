#include "trace.h"

#include "callrecord.h"
#include "masking.h"
#include "ownfile.h"
#include "recordwriter.h"
#include "simulator/simulatorenvironment.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <unistd.h>

namespace sim {

namespace contract = sscard::contract;
namespace kit = sscard::kit;

namespace {

std::atomic<unsigned> forks{0};

void countFork()
{
    forks.fetch_add(1, std::memory_order_relaxed);
}

// The calling thread's id, asked of the system once per thread (and again
// in a forked child, whose thread has another): a system call costs more
// than a cheap driver call.
long threadId()
{
    static const bool counting = ::pthread_atfork(nullptr, nullptr, countFork) == 0;
    thread_local unsigned asked = 0;
    thread_local long id = 0;
    const unsigned now = forks.load(std::memory_order_relaxed) + 1;
    if (!counting || asked != now) {
        id = static_cast<long>(::gettid());
        asked = now;
    }
    return id;
}

std::string_view cut(const char *text, std::size_t limit)
{
    return std::string_view(text, strnlen(text, limit));
}

kit::Value quotedText(std::string_view text, bool masked)
{
    return kit::Value::quoted(masked ? kit::maskCardholderData(text) : std::string(text));
}

// The value of each input as the trace shows it; none for an input that is
// not read (a device name that fills its buffer unterminated, an unusable
// command).  masked: the input holds the cardholder's data, shown by its
// shape only.
std::optional<kit::Value> traced(const contract::Parameter &parameter, const CallArgument &argument,
                                 const CallArgument *previous, bool masked)
{
    switch (parameter.kind) {
    case contract::Kind::Int:
    case contract::Kind::Handle:
    case contract::Kind::Seat:
    case contract::Kind::Length:
        return kit::Value::number(argument.number);
    case contract::Kind::Text:
        // Read as far as the simulator reads an argument, so that a long
        // text's length is told right and an unterminated one is not read on
        // for ever.
        if (argument.pointer == nullptr)
            return kit::Value::raw("null");
        return quotedText(cut(argument.text(), kMaxInput + 1), masked);
    case contract::Kind::TextInOut:
        if (argument.pointer == nullptr)
            return kit::Value::raw("null");
        if (strnlen(argument.text(), parameter.size) == parameter.size)
            return std::nullopt;
        return quotedText(cut(argument.text(), parameter.size), masked);
    case contract::Kind::Command: {
        const std::int64_t length = previous != nullptr ? previous->number : -1;
        if (argument.pointer == nullptr || length < 0 || length > kMaxCommand)
            return std::nullopt;
        return kit::Value::command(argument.as<const unsigned char *>(),
                                   static_cast<std::size_t>(length));
    }
    case contract::Kind::TextOut:
    case contract::Kind::SecretTextOut:
    case contract::Kind::LengthOut:
    case contract::Kind::BytesOut:
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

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
    const char *shown = std::getenv(kTraceCardholderDataVariable);
    cardholderDataShown_ = shown != nullptr && std::strcmp(shown, kTraceShown) == 0;
    // Appended in place: several processes share one trace.  Only a regular
    // file of the operator's own is written, so no write can block either.
    const kit::OwnFile file = kit::openOwnFile(path_, O_WRONLY | O_APPEND);
    if (file.refused()) {
        complain(kit::refusalText(file).c_str());
        return false;
    }
    descriptor_ = file.fd;
    if (cardholderDataShown_) {
        // The first line this process writes says that what follows is in
        // clear: a trace is shared, and another process may mask its lines.
        static constexpr kit::RecordForm kTraceForm{};
        kit::Record now;
        now.time = std::chrono::system_clock::now();
        now.thread = threadId();
        const std::string line = kit::callHead(kTraceForm, now).stamp +
                                 "SSCardDriver simulator: " + std::string(kit::kShownInClear) +
                                 "\n";
        if (::write(descriptor_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            complain(std::strerror(errno));
    }
    return true;
}

void Trace::record(const contract::Function &row, const CallArguments &arguments, int status,
                   std::string_view text)
{
    if (path_.empty())
        return;
    if (descriptor_ < 0 && !open())
        return;
    kit::Record record;
    record.time = std::chrono::system_clock::now();
    record.thread = threadId();
    record.function = row.name;
    record.status = status;
    record.arguments.reserve(row.parameterCount);
    for (std::size_t i = 0; i < row.parameterCount; ++i) {
        const contract::Parameter &parameter = row.parameters[i];
        const bool masked = !cardholderDataShown_ && kit::holdsCardholderData(row, parameter);
        const std::optional<kit::Value> value =
            traced(parameter, arguments[i], i > 0 ? &arguments[i - 1] : nullptr, masked);
        if (value)
            record.arguments.push_back({parameter.name, *value});
    }
    if (!row.succeeded(status) && !text.empty())
        record.answer = kit::Value::quoted(text);
    // The line is the spy's text line: the kit writes both.
    static constexpr kit::RecordForm kTraceForm{};
    thread_local std::string line;
    line.clear();
    kit::appendCallLine(line, kTraceForm, kit::callHead(kTraceForm, record), record);
    // One unbuffered write of the whole line with O_APPEND keeps the lines of
    // several processes that share the trace apart.
    if (::write(descriptor_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        complain(std::strerror(errno));
}

} // namespace sim
