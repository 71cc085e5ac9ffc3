/*
 * Runs a piece of work in a forked child and reports how it ended, so that a crash or hang in a
 * driver does not take the checker down. The child reports in two ways: JSON lines through a pipe,
 * and a shared memory page that notes the active function, the time of last progress, the fences
 * and any fault. The page stays readable after the child dies, which is how the failing call is
 * known. The parent's run() resets the page, forks, watches until the child is reaped and then
 * turns its status and the page into a ChildOutcome. In the child, enter() and leave() have to
 * bracket each driver call for the time limit and the blame to be right.
 */
#include "isolation.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace sscard::check {

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock counts alike in parent and child on Linux, so a time stored by one can be
// compared with the other's.
std::int64_t nowNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// A signal handler gets no argument of our own, so it finds the page through this global. It is
// set only in the child and stays null in the parent.
SharedState *g_childShared = nullptr;

// Notes where the fault happened, then ends the child by the signal under
// its default action, so that the parent sees it killed by that signal.  A
// signal sent by raise() or kill() would not come again by itself.
void onFault(int signal, siginfo_t *info, void *)
{
    if (g_childShared != nullptr) {
        g_childShared->faultAddress.store(reinterpret_cast<std::uintptr_t>(info->si_addr));
        g_childShared->faultSignal.store(signal);
    }
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    // The signal is blocked while its own handler runs, so it stays pending here and ends the
    // child as soon as onFault returns.
    raise(signal);
}

void watchFaults(SharedState &shared)
{
    g_childShared = &shared;
    // A driver that overflows its stack still gets its fault noted.
    static char alternateStack[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    sigaltstack(&stack, nullptr);
    struct sigaction action = {};
    action.sa_sigaction = onFault;
    // SA_SIGINFO supplies the fault address, and SA_ONSTACK moves the handler to the alternate
    // stack, without which it could not run after a stack overflow.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        sigaction(signal, &action, nullptr);
}

// A pipe may take only part of the data, so this goes on until all of it is written. An
// interrupted write is tried again, and any other failure returns false.
bool writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Gives for example "SIGSEGV (Segmentation fault)", or "signal 40" for a number without a name.
std::string signalText(int signal)
{
    const char *name = sigabbrev_np(signal);
    const char *description = sigdescr_np(signal);
    std::string text = name ? std::string("SIG") + name : "signal " + std::to_string(signal);
    if (description)
        text += std::string(" (") + description + ")";
    return text;
}

// active is used as an index, so callers must first rule out the negative values that stand for no
// function.
std::string functionName(int active)
{
    return std::string(contract::functions()[static_cast<std::size_t>(active)].name);
}

std::string whereText(int active)
{
    if (active == SharedState::kLoading)
        return "while the library was loading";
    if (active >= 0)
        return "in " + functionName(active);
    return "outside any driver call";
}

// %g drops needless zeros: 1500 ms gives "1.5 s" and 2000 ms gives "2 s".
std::string secondsText(std::chrono::milliseconds limit)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(limit.count()) / 1000.0);
    return text;
}

// Splits what arrived into lines, each a message.
void takeLines(std::string &pending, std::vector<nlohmann::json> &messages)
{
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        // Parsing without exceptions yields a discarded value for a malformed line, for instance
        // one cut off by a crash and followed by others, and such a line is skipped.
        nlohmann::json message = nlohmann::json::parse(
            pending.begin() + static_cast<std::ptrdiff_t>(start),
            pending.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
        if (!message.is_discarded())
            messages.push_back(std::move(message));
    }
    // Keeps an unfinished last line for the next call, since a read can end in the middle of a
    // message.
    pending.erase(0, start);
}

// Takes all there is at the moment and relies on the descriptor being non-blocking to come back.
// Only a count of 0, the end of the pipe, sets closed; an empty pipe gives an error and leaves it
// open.
void readAvailable(int fd, std::string &pending, bool &closed)
{
    char chunk[4096];
    for (;;) {
        const ssize_t count = read(fd, chunk, sizeof chunk);
        if (count > 0) {
            pending.append(chunk, static_cast<std::size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        closed = count == 0;
        return;
    }
}

} // namespace

Channel::Channel(int pipe, SharedState &shared)
    : m_pipe(pipe)
    , m_shared(shared)
{
}

void Channel::send(const nlohmann::json &message)
{
    // Line breaks inside strings are escaped by dump(), so '\n' can separate messages. Bytes from
    // a driver that are not valid UTF-8 are replaced, where the default handler would throw.
    const std::string line =
        message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
    writeAll(m_pipe, line.data(), line.size());
}

void Channel::enter(contract::Id function,
                    const std::vector<std::pair<const kit::FencedBuffer *, int>> &buffers)
{
    // Goes through all slots, not just the used ones, so that a fence of the previous call cannot
    // be taken for one of this call.
    for (std::size_t i = 0; i < kMaxFencedParameters; ++i) {
        SharedState::Fence &fence = m_shared.fences[i];
        const bool used = i < buffers.size();
        fence.start.store(used ? buffers[i].first->fenceStart() : 0);
        fence.end.store(used ? buffers[i].first->fenceEnd() : 0);
        fence.parameter.store(used ? buffers[i].second : -1);
    }
    // Restarts the time limit, which therefore applies to each call and not to the whole run.
    m_shared.progressNanoseconds.store(nowNanoseconds());
    m_shared.activeFunction.store(static_cast<int>(function));
}

void Channel::leave()
{
    // Takes the function and clears it in one step. Calls are counted on return, so one that
    // crashes or hangs is not in the count.
    const int active = m_shared.activeFunction.exchange(SharedState::kNone);
    if (active >= 0)
        m_shared.calls[static_cast<std::size_t>(active)].fetch_add(1);
    m_shared.progressNanoseconds.store(nowNanoseconds());
}

void Channel::enterLoading()
{
    m_shared.progressNanoseconds.store(nowNanoseconds());
    m_shared.activeFunction.store(SharedState::kLoading);
}

Isolation::Isolation()
{
    // MAP_SHARED keeps parent and child on the same memory after fork(); with a private mapping
    // the child's notes would stay in its own copy.
    void *page = mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        throw std::runtime_error(std::string("mmap of the shared page failed: ") +
                                 std::strerror(errno));
    m_shared = new (page) SharedState;
}

Isolation::~Isolation()
{
    m_shared->~SharedState();
    munmap(m_shared, sizeof(SharedState));
}

ChildOutcome Isolation::run(std::chrono::milliseconds limit,
                            const std::function<void(Channel &)> &work)
{
    // Starts from a fresh state, so that calls and faults of an earlier child are not charged to
    // this one. As all runs use the same page, one must end before the next begins.
    m_shared->~SharedState();
    new (m_shared) SharedState;
    m_shared->progressNanoseconds.store(nowNanoseconds());

    int fds[2];
    // O_CLOEXEC keeps the pipe out of any program the driver starts with exec.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
    // What the parent has buffered must not be written a second time by a
    // child that a driver ends with exit().
    std::fflush(nullptr);
    const Clock::time_point started = Clock::now();
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        close(fds[0]);
        close(fds[1]);
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(error));
    }
    if (child == 0) {
        close(fds[0]);
        runChild(fds[1], work);
    }
    // The parent must give up its own writing end, or the pipe would never report its end.
    close(fds[1]);

    ChildOutcome outcome;
    const Ending ending = watch(child, fds[0], limit, outcome.messages);
    close(fds[0]);
    outcome.elapsed = Clock::now() - started;
    // Copied out now because the next run resets the counters.
    for (std::size_t i = 0; i < contract::kFunctionCount; ++i)
        outcome.calls[i] = m_shared->calls[i].load();
    explain(ending, limit, outcome);
    return outcome;
}

void Isolation::runChild(int pipe, const std::function<void(Channel &)> &work)
{
    // Standard output carries the report; whatever a driver prints goes to
    // standard error.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    watchFaults(*m_shared);
    Channel channel(pipe, *m_shared);
    try {
        work(channel);
        // Sent last, as explain() looks for it in the final message. A driver that calls exit()
        // during the work never gets here and so is not taken for finished.
        channel.send({{"done", true}});
    } catch (const std::exception &error) {
        channel.send({{"error", error.what()}});
    }
    std::fflush(nullptr);
    // Leaves without running exit handlers or static destructors, which the child shares with the
    // parent's image and the loaded driver.
    _exit(0);
}

Isolation::Ending Isolation::watch(pid_t child, int pipe, std::chrono::milliseconds limit,
                                   std::vector<nlohmann::json> &messages)
{
    // Affects the parent's reading end only; the child's end still blocks when the pipe is full,
    // so its messages wait instead of getting lost.
    fcntl(pipe, F_SETFL, O_NONBLOCK);
    // A pidfd wakes the wait the moment the child ends; without one (an old
    // kernel) the wait looks again every few milliseconds.
    const int exited = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    Ending ending;
    std::string pending;
    bool closed = false;
    for (;;) {
        pollfd watched[2];
        nfds_t count = 0;
        if (exited >= 0)
            watched[count++] = {exited, POLLIN, 0};
        if (!closed)
            watched[count++] = {pipe, POLLIN, 0};
        // The timeout bounds how late a stall is noticed: with a pidfd and a limit of 2000 ms, the
        // child is stopped after about 2100 ms at the latest, barring delays in scheduling.
        poll(watched, count, exited >= 0 ? 100 : 5);
        if (!closed)
            readAvailable(pipe, pending, closed);
        takeLines(pending, messages);
        if (waitpid(child, &ending.status, WNOHANG) == child)
            break;
        const std::int64_t stalled = nowNanoseconds() - m_shared->progressNanoseconds.load();
        // Acts once. The loop then goes on until waitpid() has reaped the killed child, so that no
        // zombie remains and the status is filled in.
        if (!ending.timedOut && stalled > std::chrono::nanoseconds(limit).count()) {
            ending.active = m_shared->activeFunction.load();
            ending.timedOut = true;
            kill(child, SIGKILL);
        }
    }
    if (exited >= 0)
        close(exited);
    // The child may have written between the last read and its end, and its final message is the
    // one that decides the outcome.
    readAvailable(pipe, pending, closed);
    takeLines(pending, messages);
    if (!ending.timedOut)
        ending.active = m_shared->activeFunction.load();
    return ending;
}

// Picks the first explanation that fits. The time limit comes before the signal because watch()
// ends a stalled child with SIGKILL, which would otherwise be reported as a crash.
void Isolation::explain(const Ending &ending, std::chrono::milliseconds limit,
                        ChildOutcome &outcome) const
{
    const int active = ending.active;
    if (active >= 0)
        outcome.failedFunction = static_cast<contract::Id>(active);
    const auto lastHas = [&](const char *key) {
        return !outcome.messages.empty() && outcome.messages.back().contains(key);
    };
    if (ending.timedOut) {
        if (active >= 0)
            outcome.failure = functionName(active) + " did not return within " + secondsText(limit);
        else if (active == SharedState::kLoading)
            outcome.failure = "the library did not finish loading within " + secondsText(limit);
        else
            outcome.failure = "made no progress for " + secondsText(limit);
    } else if (WIFSIGNALED(ending.status)) {
        outcome.overrun = overrunText(active);
        outcome.failure =
            outcome.overrun.empty()
                ? "crashed with " + signalText(WTERMSIG(ending.status)) + " " + whereText(active)
                : functionName(active) + " " + outcome.overrun;
    } else if (lastHas("done")) {
        outcome.finished = true;
    } else if (lastHas("error")) {
        outcome.failure = outcome.messages.back()["error"].get<std::string>();
    } else {
        // Reached when the child exited by itself without a closing message, for example through
        // exit() within a driver call. The active function then tells where.
        outcome.failure = "the process ended with exit status " +
                          std::to_string(WEXITSTATUS(ending.status)) + " " + whereText(active);
    }
}

// A segmentation fault in the fence page after one of the active call's
// output buffers: "wrote past the N-byte buffer (name)".
std::string Isolation::overrunText(int active) const
{
    if (active < 0 || m_shared->faultSignal.load() != SIGSEGV)
        return {};
    const std::uintptr_t address = m_shared->faultAddress.load();
    for (const SharedState::Fence &fence : m_shared->fences) {
        const int parameter = fence.parameter.load();
        // The range excludes its end, and a parameter of -1 marks an unused slot. The parameter's
        // number leads to its size and name in the contract.
        if (parameter >= 0 && address >= fence.start.load() && address < fence.end.load()) {
            const contract::Parameter &written =
                contract::functions()[static_cast<std::size_t>(active)]
                    .parameters[static_cast<std::size_t>(parameter)];
            return "wrote past the " + std::to_string(written.size) + "-byte buffer (" +
                   std::string(written.name) + ")";
        }
    }
    return {};
}

} // namespace sscard::check
