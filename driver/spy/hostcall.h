// The call made in the driver's host process (sscard-spy --isolate,
// SSCARD_SPY_ISOLATE=1): each call is sent to sscard-spy-host, which runs
// the target in a process of its own, and the answer comes back into the
// spy's call frame, where it is checked, recorded and copied to the caller
// exactly as an answer of the target in this process would be.  A host
// that dies or overstays the time limit fails that one call with a status
// of the bench's own (benchstatus.h) and a message in the caller's text
// buffer; the next call starts a fresh host.
#pragma once

#include "benchstatus.h"
#include "callcodec.h"
#include "forward.h"
#include "hostchannel.h"
#include "parametervisit.h"

#include <sys/types.h>

#include <array>
#include <chrono>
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
    std::optional<long long> microseconds; // how long the call lasted, where that is known
};

class HostProcess
{
public:
    static HostProcess &get();

    // Sends one request; handle is the reader handle it carries, if any.
    // An answer is laid into frame.
    Exchange call(const contract::Function &function, std::optional<std::int64_t> handle,
                  wire::Writer &request, kit::CallFrame &frame);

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
    std::unique_ptr<wire::HostChannel> channel_;
    std::string loadFailure_;
    std::array<bool, contract::kFunctionCount> missing_{};
    std::set<std::int64_t> handles_;                   // opened in the running host
    std::map<std::int64_t, std::string> staleHandles_; // opened in a host that died, and how
};

template <contract::Id id, typename... Parameters> int forwardIsolated(Parameters... parameters)
{
    const contract::Function &function = contract::function(id);
    Recorder &recorder = Recorder::get();
    kit::Record record;
    // The host fills the spy's own buffers, as the target in process would.
    kit::CallFrame frame(function);
    beginCall<id>(record, frame, recorder.form(), parameters...);
    const CallHead head = callHead(recorder.form(), record);
    wire::Request request = wire::Request::of<id>(parameters...);

    Exchange exchange = [&] {
        const Recorder::InFlight inFlight(recorder, id, head);
        return HostProcess::get().call(function, request.handle, request.writer, frame);
    }();
    record.microseconds = exchange.microseconds;
    if (exchange.outcome != Exchange::Outcome::Answered)
        return recordNotForwarded(recorder, id, head, record, frame, exchange.status,
                                  exchange.message, exchange.note);
    return recordAnswered(recorder, id, head, record, frame, exchange.status);
}

} // namespace sscard::spy
