// Runs a piece of work in a child process, so that a driver that crashes,
// hangs, forks or ends the process fails that piece of work and nothing else.
//
// The child tells the parent what it found through a pipe, one JSON object a
// line, and which driver call it is in through a page of shared memory: that
// survives a crash, and it is how a fault or a hang is pinned on a function
// and a fault in the fence page of the buffer that page follows.  Each child
// leads a process group of its own, which kill(0, …) in a driver reaches and
// no further; the parent is a subreaper, so whatever the driver started is
// found, reported and ended when the child ends.  The child is one too: it
// waits a little before it ends when the driver left a thread, a process or
// a timer that may still act, and not at all when it left none.
#pragma once

#include "drivercontract.h"
#include "fencedbuffer.h"

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sscard::check {

inline constexpr std::size_t kMaxFencedParameters = 2;

// What the child and the parent share; it lives in a MAP_SHARED page.
struct SharedState
{
    struct Fence
    {
        std::atomic<std::uintptr_t> start{0};
        std::atomic<std::uintptr_t> end{0};
        std::atomic<int> parameter{-1};
    };
    // Monotonic time of the start or the end of the last driver call: the
    // time limit counts from there.
    std::atomic<std::int64_t> progressNanoseconds{0};
    // A function's index, kLoading while the library loads, or kNone.
    static constexpr int kNone = -1;
    static constexpr int kLoading = -2;
    std::atomic<int> activeFunction{kNone};
    std::array<Fence, kMaxFencedParameters> fences;
    std::atomic<int> faultSignal{0};
    std::atomic<std::uintptr_t> faultAddress{0};
    // The thread the fault happened in (a driver's own thread when it is
    // not the child's main thread).
    std::atomic<long> faultThread{0};
    // Calls that returned, by function.
    std::array<std::atomic<int>, contract::kFunctionCount> calls{};

    // The call each thread of the check is in, so that a fault in one of
    // several threads calling at once is pinned on that thread's call, not
    // on the one another thread entered last.
    struct ThreadCall
    {
        std::atomic<long> thread{0};
        std::atomic<int> function{kNone};
    };
    // --threads' 64 callers, the check's own thread, and a margin.
    static constexpr std::size_t kThreadSlots = 72;
    std::array<ThreadCall, kThreadSlots> threadCalls;

    // The thread's slot, taken on its first call; nullptr once all are taken.
    ThreadCall *slotOf(long thread);
    // The function the thread is in (or kNone, or kLoading), or nullopt
    // when it never called the driver: a thread of the driver's own.
    std::optional<int> functionOf(long thread) const;
    // The call the child was in when it ended: the faulting thread's, when a
    // fault ended it in a thread that called the driver; otherwise the call
    // entered last, or any still in progress.
    int callAtEnd() const;
    int callInProgress() const;
};

// The child's end: messages for the parent and the driver call in progress.
class Channel
{
public:
    Channel(int pipe, SharedState &shared, std::uint64_t token);

    // Each message carries the run's token, which a line the driver wrote
    // into the pipe by mistake does not.  Only the check's own process
    // sends: a copy of it that a driver forked says nothing.
    void send(const nlohmann::json &message);
    // Marks a call of function as running, its output buffers (each with the
    // index of the parameter it is) watched for a write past their end;
    // returns the time it marked, the start of the call.
    std::chrono::steady_clock::time_point
    enter(contract::Id function,
          std::span<const std::pair<const kit::FencedBuffer *, int>> buffers);
    // A copy of the process that a driver forked during the call ends here,
    // before it runs any of the check's code.  now: when the call returned.
    void leave();
    void leave(std::chrono::steady_clock::time_point now);
    // Marks the loading of the library (its initialisers run) as running.
    void enterLoading();

private:
    // The call in progress, as this thread's and as the one entered last.
    void mark(int function);

    int pipe_;
    SharedState &shared_;
    std::uint64_t token_;
    pid_t owner_;
};

// Why a child did not finish its work, as the report classes it.
namespace kind {
inline constexpr const char *kCrash = "crash";
inline constexpr const char *kTimeLimit = "time limit";
inline constexpr const char *kExit = "exit";
inline constexpr const char *kOverrun = "overrun";
inline constexpr const char *kUnterminated = "unterminated";
inline constexpr const char *kInvalidUtf8 = "invalid UTF-8";
inline constexpr const char *kEmptyMessage = "empty message";
inline constexpr const char *kWrongStatus = "wrong status";
inline constexpr const char *kWrongAnswer = "wrong answer";
inline constexpr const char *kMissingSymbol = "missing symbol";
inline constexpr const char *kLeftRunning = "left running";
inline constexpr const char *kGarbled = "garbled message";
} // namespace kind

// How the child ended.
struct ChildOutcome
{
    std::vector<nlohmann::json> messages;
    // Lines on the channel that were no message of the check's.
    std::vector<std::string> garbled;
    // True when the work ran to its end; otherwise failure says why, for
    // people, kind classes it, and failedFunction names the driver call it
    // happened in (none while the library was loading or outside a call).
    bool finished = false;
    std::string failure;
    std::string kind;
    std::optional<contract::Id> failedFunction;
    // Set when the failure was a write past an output buffer.
    std::optional<std::size_t> overrunBufferSize;
    std::string overrunBuffer;
    // Processes the driver started that still ran when the child ended.
    int leftRunning = 0;
    std::array<int, contract::kFunctionCount> calls{};
    std::chrono::duration<double> elapsed{};
};

class Isolation
{
public:
    // memoryLimit caps each child's address space (0: no cap).
    explicit Isolation(std::size_t memoryLimitBytes = 0);
    ~Isolation();
    Isolation(const Isolation &) = delete;
    Isolation &operator=(const Isolation &) = delete;

    // Runs work in a child. The time limit applies to every stretch between
    // two steps of progress, a driver call being one stretch.
    ChildOutcome run(std::chrono::milliseconds limit, const std::function<void(Channel &)> &work);

private:
    struct Ending
    {
        int status = 0;
        bool timedOut = false;
        int active = SharedState::kNone; // what ran when the child ended
    };

    [[noreturn]] void runChild(int pipe, const std::function<void(Channel &)> &work);
    // Reads the child's messages until it ends, killing it when it makes no
    // progress within the limit.
    Ending watch(pid_t child, int pipe, std::chrono::milliseconds limit, ChildOutcome &outcome);
    void explain(const Ending &ending, pid_t child, std::chrono::milliseconds limit,
                 ChildOutcome &outcome) const;
    void noteOverrun(int active, ChildOutcome &outcome) const;

    SharedState *shared_;
    std::size_t memoryLimit_;
    std::uint64_t token_;
};

} // namespace sscard::check
