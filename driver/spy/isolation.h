// The spy's client of its driver host process (sscard-spy --isolate,
// SSCARD_SPY_ISOLATE=1): each call is sent to sscard-spy-host, which runs
// the target in a process of its own, and the answer comes back into the
// spy's guarded buffer, where it is checked, recorded and copied to the
// caller exactly as an answer of the target in this process would be.  A
// host that dies or overstays the time limit fails that one call with a
// status of the bench's own (benchstatus.h) and a message in the caller's text buffer;
// the next call starts a fresh host.
#pragma once

#include "benchstatus.h"
#include "channel.h"
#include "forward.h"
#include "parametervisit.h"
#include "wire.h"

#include <sys/types.h>

#include <algorithm>

#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace sscard::spy {

// Whether the calls go to a host process: SSCARD_SPY_ISOLATE=1.  Read once.
bool isolated();

// What the host made of one call.
struct Exchange
{
    enum class Outcome { Answered, NotForwarded, Failed };
    Outcome outcome = Outcome::Failed;
    int status = 0;
    std::string message;                   // for the caller's text buffer, unless answered
    std::string note;                      // for the record, unless answered
    std::optional<long long> microseconds; // how long a call the host failed in lasted
    wire::Reader reply;                    // after the status: microseconds and the answer
};

class HostProcess
{
public:
    static HostProcess &get();

    // Sends one request; handle is the reader handle it carries, if any.
    Exchange call(const contract::Function &function, std::optional<std::int64_t> handle,
                  wire::Writer &request);

    ~HostProcess();
    HostProcess(const HostProcess &) = delete;
    HostProcess &operator=(const HostProcess &) = delete;

private:
    HostProcess();
    // Starts a host and reads its greeting; the reason when it fails.
    std::optional<std::string> start();
    // Reaps a host that is gone or is to go, and says how it ended.
    std::string stop();
    void forget(const std::string &why);
    std::optional<std::chrono::steady_clock::time_point> deadline() const;

    std::mutex mutex_;
    std::string target_;
    std::string hostProgram_;
    std::optional<std::chrono::milliseconds> timeLimit_;
    std::string timeLimitText_;
    std::string refusal_; // why nothing can be forwarded, as Target::failure() says it
    pid_t pid_ = 0;
    int socket_ = -1;
    int process_ = -1; // a pidfd of the host, where the kernel has them
    std::unique_ptr<wire::Channel> channel_;
    std::string loadFailure_;
    std::array<bool, contract::kFunctionCount> missing_{};
    std::set<std::int64_t> handles_;                   // opened in the running host
    std::map<std::int64_t, std::string> staleHandles_; // opened in a host that died, and how
};

// The request of one call: each parameter as wire.h lays it out.
class Request
{
public:
    explicit Request(contract::Id id) { writer.number<std::uint16_t>(std::uint16_t(id)); }

    template <typename At> void operator()(At, typename At::type value)
    {
        using contract::Kind;
        constexpr Kind kind = At::kind;
        if constexpr (std::is_pointer_v<typename At::type>) {
            writer.number<std::uint8_t>(value != nullptr);
            if (value == nullptr)
                return;
            if constexpr (kind == Kind::Text)
                writer.text(value);
            else if constexpr (kind == Kind::TextInOut)
                writer.text({value, ::strnlen(value, At::parameter().size)});
            else if constexpr (kind == Kind::Command)
                writer.bytes(value, commandLength_);
            else if constexpr (kind == Kind::LengthOut)
                writer.number<std::int32_t>(*value);
        } else {
            if constexpr (kind == Kind::Length)
                commandLength_ = std::size_t(std::clamp<std::int64_t>(value, 0, kLargestCommand));
            if constexpr (kind == Kind::Handle)
                handle = value;
            writer.number<typename At::type>(value);
        }
    }

    wire::Writer writer;
    std::optional<std::int64_t> handle;

private:
    // An extended-length APDU at its longest; what a caller claims beyond
    // that is not sent.
    static constexpr std::int64_t kLargestCommand = 4 + 3 + 65535 + 3;
    std::size_t commandLength_ = 0;
};

// The answer the host sent back, laid into the spy's guarded buffer as the
// target would have left it there.
void takeAnswer(wire::Reader &reply, Outputs &outputs);

template <contract::Id id, typename... Parameters> int forwardIsolated(Parameters... parameters)
{
    const contract::Function &function = contract::function(id);
    Recorder &recorder = Recorder::get();
    kit::Record record;
    // The host fills the spy's own buffers, as the target in process would.
    Outputs outputs;
    beginCall<id>(record, outputs, recorder.form(), parameters...);
    const CallHead head = callHead(recorder.form(), record);
    Request request(id);
    kit::visitArguments<id>(request, parameters...);

    Exchange exchange = [&] {
        const Recorder::InFlight inFlight(recorder, id, head);
        return HostProcess::get().call(function, request.handle, request.writer);
    }();
    if (exchange.outcome != Exchange::Outcome::Answered) {
        record.microseconds = exchange.microseconds;
        return recordNotForwarded(recorder, id, head, record, outputs, exchange.status,
                                  exchange.message, exchange.note);
    }
    record.status = exchange.status;
    record.microseconds = exchange.reply.number<std::int64_t>();
    takeAnswer(exchange.reply, outputs);
    record.answer = answerValue(function, exchange.status, outputs, recorder.form());
    record.notes = kit::checkAnswer(function, exchange.status, outputs.buffer, outputs.length);
    outputs.copyBack();
    recorder.call(id, head, record);
    return exchange.status;
}

} // namespace sscard::spy
