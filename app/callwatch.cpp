#include "callwatch.h"

#include "safetext.h"
#include "signals.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace CallWatch {

namespace {

// What the signal handler and the watching thread read of the running call.
// The sequence is odd while a call runs, and tells the watcher one call from
// the next.
std::atomic<const char *> runningFunction{nullptr};
std::atomic<std::int64_t> runningSinceNs{0};
std::atomic<std::uint64_t> callSequence{0};
static_assert(std::atomic<const char *>::is_always_lock_free &&
                  std::atomic<std::int64_t>::is_always_lock_free &&
                  std::atomic<std::uint64_t>::is_always_lock_free,
              "the signal handler reads these");

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A line assembled without allocating, for the signal handler.
class Line
{
public:
    Line() = default;
    Line(const Line &) = delete; // the text points into its own buffer
    Line &operator=(const Line &) = delete;

    Line &operator<<(std::string_view text)
    {
        text_.add(text);
        return *this;
    }
    Line &operator<<(std::uint64_t number)
    {
        text_.addNumber(static_cast<long long>(number));
        return *this;
    }
    void writeToStandardError()
    {
        buffer_[text_.size++] = '\n';
        for (std::size_t written = 0; written < text_.size;) {
            const ssize_t count = ::write(STDERR_FILENO, buffer_ + written, text_.size - written);
            if (count <= 0)
                return;
            written += static_cast<std::size_t>(count);
        }
    }

private:
    char buffer_[256];
    sscard::kit::SafeText text_{buffer_, sizeof buffer_ - 1}; // the newline's room kept
};

void reportFatalSignal(int signal)
{
    if (const char *function = runningFunction.load()) {
        Line line;
        line << "sscard-bench: the driver crashed with " << sscard::kit::signalName(signal)
             << " in " << function;
        line.writeToStandardError();
    }
    // The handler was reset to the default action on entry, and the signal
    // stays blocked until the handler returns: then the pending signal ends
    // the process as if no handler had run (a fault would also recur when its
    // instruction runs again).
    ::raise(signal);
}

// The handler's own stack, so that a driver that overflowed the stack is
// still reported.
void useAlternateSignalStack()
{
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0)
        return;
    static char stack[64 * 1024];
    stack_t own{};
    own.ss_sp = stack;
    own.ss_size = sizeof stack;
    ::sigaltstack(&own, nullptr);
}

void watchLongCalls(Timing timing)
{
    const auto poll =
        std::max<std::chrono::milliseconds>(timing.firstReport / 10, std::chrono::milliseconds(10));
    std::uint64_t watchedCall = 0;
    std::chrono::seconds nextReport = timing.firstReport;
    for (;;) {
        std::this_thread::sleep_for(poll);
        const std::uint64_t call = callSequence.load(std::memory_order_acquire);
        const char *function = runningFunction.load();
        const std::int64_t since = runningSinceNs.load();
        if (call % 2 == 0 || function == nullptr ||
            callSequence.load(std::memory_order_acquire) != call)
            continue;
        if (call != watchedCall) {
            watchedCall = call;
            nextReport = timing.firstReport;
        }
        if (std::chrono::nanoseconds(nowNs() - since) < nextReport)
            continue;
        Line line;
        line << "sscard-bench: still in " << function << " after "
             << static_cast<std::uint64_t>(nextReport.count()) << " s";
        line.writeToStandardError();
        nextReport += timing.repeat;
    }
}

} // namespace

void install(Timing timing)
{
    static std::once_flag installed;
    std::call_once(installed, [timing] {
        useAlternateSignalStack();
        struct sigaction action
        {
        };
        action.sa_handler = reportFatalSignal;
        action.sa_flags = SA_RESETHAND | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (const int signal : sscard::kit::kFatalSignals)
            ::sigaction(signal, &action, nullptr);
        std::thread(watchLongCalls, timing).detach();
    });
}

InFlight::InFlight(const char *function)
{
    runningFunction.store(function);
    runningSinceNs.store(nowNs());
    callSequence.fetch_add(1, std::memory_order_release);
}

InFlight::~InFlight()
{
    callSequence.fetch_add(1, std::memory_order_release);
    runningFunction.store(nullptr);
}

} // namespace CallWatch
