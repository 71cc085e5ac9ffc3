#include "trace.h"

#include "drivercontract.h"
#include "masking.h"
#include "simulator.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace contract = sscard::contract;
namespace kit = sscard::kit;

TraceArgs &TraceArgs::add(long long value)
{
    values_.push_back(kit::Value::number(value));
    texts_.emplace_back();
    return *this;
}

TraceArgs &TraceArgs::add(const char *text)
{
    // Read as far as the simulator reads an argument, so that a long text's
    // length is told right and an unterminated one is not read on for ever.
    if (text == nullptr) {
        values_.push_back(kit::Value::raw("null"));
        texts_.emplace_back();
        return *this;
    }
    const std::string_view given(text, strnlen(text, kMaxInput + 1));
    values_.push_back(kit::Value::quoted(given));
    texts_.emplace_back(given);
    return *this;
}

TraceArgs &TraceArgs::apdu(const Bytes &command)
{
    values_.push_back(kit::Value::command(command.data(), command.size()));
    texts_.emplace_back();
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
    const char *shown = std::getenv("SSCARD_SIM_TRACE_CARDHOLDER_DATA");
    cardholderDataShown_ = shown != nullptr && std::strcmp(shown, "show") == 0;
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

void Trace::record(std::string_view function, const TraceArgs &args, int status,
                   std::string_view text)
{
    if (path_.empty())
        return;
    if (descriptor_ < 0 && !open())
        return;
    const contract::Function *row = contract::find(function);
    kit::Record record;
    record.time = std::chrono::system_clock::now();
    record.thread = static_cast<long>(::gettid());
    record.function = function;
    record.status = status;
    std::size_t next = 0;
    for (std::size_t i = 0; row != nullptr && i < row->parameterCount; ++i) {
        const contract::Parameter &parameter = row->parameters[i];
        if (!parameter.isInput() || next >= args.values().size())
            continue;
        const std::optional<std::string_view> &given = args.text(next);
        if (given && !cardholderDataShown_ && kit::holdsCardholderData(*row, parameter))
            record.arguments.push_back(
                {parameter.name, kit::Value::quoted(kit::maskCardholderData(*given))});
        else
            record.arguments.push_back({parameter.name, args.values()[next]});
        ++next;
    }
    if (row != nullptr && !row->succeeded(status) && !text.empty())
        record.answer = kit::Value::quoted(text);
    const std::string line = kit::formatLine(record);
    // One unbuffered write of the whole line with O_APPEND keeps the lines of
    // several processes that share the trace apart.
    if (::write(descriptor_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        complain(std::strerror(errno));
}

} // namespace sim
