// Runs a piece of work in a child process, so that a driver that crashes,
// hangs or ends the process fails that piece of work and nothing else.
//
// The child tells the parent what it found through a pipe, one JSON object a
// line, and which driver call it is in through a page of shared memory: that
// survives a crash, and it is how a fault or a hang is pinned on a function
// and a fault in the fence page of the buffer that page follows.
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
    // Calls that returned, by function.
    std::array<std::atomic<int>, contract::kFunctionCount> calls{};
};

// The child's end: messages for the parent and the driver call in progress.
class Channel
{
public:
    Channel(int pipe, SharedState &shared);

    void send(const nlohmann::json &message);
    // Marks a call of function as running, its output buffers (each with the
    // index of the parameter it is) watched for a write past their end.
    void enter(contract::Id function,
               const std::vector<std::pair<const kit::FencedBuffer *, int>> &buffers);
    void leave();
    // Marks the loading of the library (its initialisers run) as running.
    void enterLoading();

private:
    int m_pipe;
    SharedState &m_shared;
};

// How the child ended.
struct ChildOutcome
{
    std::vector<nlohmann::json> messages;
    // True when the work ran to its end; otherwise failure says why, for
    // people, and failedFunction names the driver call it happened in (none
    // while the library was loading).
    bool finished = false;
    std::string failure;
    std::optional<contract::Id> failedFunction;
    // Non-empty when the failure was a write past an output buffer.
    std::string overrun;
    std::array<int, contract::kFunctionCount> calls{};
    std::chrono::duration<double> elapsed{};
};

class Isolation
{
public:
    Isolation();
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
    Ending watch(pid_t child, int pipe, std::chrono::milliseconds limit,
                 std::vector<nlohmann::json> &messages);
    void explain(const Ending &ending, std::chrono::milliseconds limit,
                 ChildOutcome &outcome) const;
    std::string overrunText(int active) const;

    SharedState *m_shared;
};

} // namespace sscard::check
