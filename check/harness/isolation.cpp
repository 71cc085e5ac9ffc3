#include "isolation.h"

#include "answercheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace sscard::check {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t nanosecondsOf(Clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

std::int64_t nowNanoseconds()
{
    return nanosecondsOf(Clock::now());
}

// A page that every fork of the process gets zeroed (MADV_WIPEONFORK), so
// that the process knows it is a copy without a system call on each call
// into the driver; without it, getpid() on each.
struct ProcessMark
{
    pid_t pid;
};

ProcessMark *wipedOnFork()
{
    static ProcessMark *const mark = [] {
        void *page = mmap(nullptr, sizeof(ProcessMark), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED)
            return static_cast<ProcessMark *>(nullptr);
        if (madvise(page, sizeof(ProcessMark), MADV_WIPEONFORK) != 0) {
            munmap(page, sizeof(ProcessMark));
            return static_cast<ProcessMark *>(nullptr);
        }
        return static_cast<ProcessMark *>(page);
    }();
    return mark;
}

pid_t currentProcess()
{
    ProcessMark *mark = wipedOnFork();
    if (mark == nullptr)
        return getpid();
    if (mark->pid == 0)
        mark->pid = getpid();
    return mark->pid;
}

// The calling thread's slot in a shared state, looked up once per thread
// and process: a fork's copy of the thread, or a state made afresh, looks
// again.
SharedState::ThreadCall *slotOfThisThread(SharedState &shared)
{
    struct Cached
    {
        const SharedState *shared = nullptr;
        pid_t process = 0;
        long thread = 0;
        SharedState::ThreadCall *slot = nullptr;
    };
    thread_local Cached cached;
    const pid_t process = currentProcess();
    if (cached.shared != &shared || cached.process != process ||
        (cached.slot != nullptr && cached.slot->thread.load() != cached.thread)) {
        cached.thread = static_cast<long>(syscall(SYS_gettid));
        cached.slot = shared.slotOf(cached.thread);
        cached.shared = &shared;
        cached.process = process;
    }
    return cached.slot;
}

SharedState *g_childShared = nullptr;
// The group of the check running now, which an interrupted checker ends
// with itself.
std::atomic<pid_t> g_runningGroup{0};

// A driver's own threads, processes and timers may still be at work when a
// check's calls are done: a fault of theirs within this time fails the check.
constexpr std::chrono::milliseconds kSettleTime{50};

// Notes where the fault happened, then ends the child by the signal under
// its default action, so that the parent sees it killed by that signal.  A
// signal sent by raise() or kill() would not come again by itself.
void onFault(int signal, siginfo_t *info, void *)
{
    if (g_childShared != nullptr) {
        g_childShared->faultAddress.store(reinterpret_cast<std::uintptr_t>(info->si_addr));
        g_childShared->faultThread.store(static_cast<long>(syscall(SYS_gettid)));
        g_childShared->faultSignal.store(signal);
    }
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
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
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        sigaction(signal, &action, nullptr);
}

// Ends the running check's group with the checker, then the checker by the
// signal as it would have ended.
void onInterrupt(int signal)
{
    const pid_t group = g_runningGroup.load();
    if (group > 0)
        kill(-group, SIGKILL);
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

void endGroupOnInterrupt()
{
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}

bool hasOtherThreads()
{
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return true;
    int count = 0;
    while (const dirent *entry = readdir(tasks))
        count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(tasks);
    return count != 1;
}

// The check's process and the checker are subreapers: whatever a driver
// started is a child of the one, or once the check's process has ended of
// the other, even when the process between them has ended.
bool hasChildren()
{
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0 || errno != ECHILD;
}

// An interval timer or a POSIX timer still to fire, whose signal (or the
// thread a POSIX timer starts) may end the process.
bool hasTimers()
{
    for (const int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) {
        itimerval value{};
        if (getitimer(timer, &value) != 0 || value.it_value.tv_sec != 0 ||
            value.it_value.tv_usec != 0)
            return true;
    }
    const int timers = open("/proc/self/timers", O_RDONLY | O_CLOEXEC);
    if (timers < 0)
        return true;
    char byte = 0;
    ssize_t count = 0;
    while ((count = read(timers, &byte, 1)) < 0 && errno == EINTR) {
    }
    close(timers);
    return count != 0;
}

// Waits for the driver's own work only when there is some: a process with
// none to wait for ends at once.
void settle()
{
    if (!hasOtherThreads() && !hasChildren() && !hasTimers())
        return;
    timespec wait{0, std::chrono::nanoseconds(kSettleTime).count()};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

// The processes, other than the checker's own, in the group or handed to
// the checker as their parent ended, with whether each still runs.
struct Straggler
{
    pid_t pid;
    bool running;
};

std::vector<Straggler> stragglers(pid_t group)
{
    std::vector<Straggler> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    const pid_t self = getpid();
    while (const dirent *entry = readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid == self)
            continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid pgrp ...: comm may hold spaces and parentheses.
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        long parent = 0;
        long processGroup = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &parent, &processGroup) !=
            3)
            continue;
        if (parent == self || processGroup == group)
            found.push_back({static_cast<pid_t>(pid), state != 'Z' && state != 'X'});
    }
    closedir(proc);
    return found;
}

// Ends everything the child left behind and says how many of those
// processes were still running.
int endStragglers(pid_t group)
{
    if (!hasChildren())
        return 0;
    std::set<pid_t> running;
    for (int round = 0; round < 1000; ++round) {
        const std::vector<Straggler> found = stragglers(group);
        if (found.empty())
            break;
        for (const Straggler &straggler : found) {
            if (straggler.running)
                running.insert(straggler.pid);
            kill(straggler.pid, SIGKILL);
        }
        kill(-group, SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        usleep(1000);
    }
    return static_cast<int>(running.size());
}

// Holds the checker on the processor it runs on while one check's process
// runs: the child starts there and the checker waits there, so that each
// hands the processor to the other as it waits or ends instead of waking
// another one.  The check's process takes all the checker's processors
// back at once.
class ProcessorHold
{
public:
    ProcessorHold()
    {
        const int processor = sched_getcpu();
        if (processor < 0 || sched_getaffinity(0, sizeof processors_, &processors_) != 0)
            return;
        cpu_set_t here;
        CPU_ZERO(&here);
        CPU_SET(processor, &here);
        held_ = sched_setaffinity(0, sizeof here, &here) == 0;
    }
    ~ProcessorHold() { release(); }
    ProcessorHold(const ProcessorHold &) = delete;
    ProcessorHold &operator=(const ProcessorHold &) = delete;

    void release()
    {
        if (held_)
            sched_setaffinity(0, sizeof processors_, &processors_);
        held_ = false;
    }

private:
    cpu_set_t processors_{};
    bool held_ = false;
};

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

std::string signalText(int signal)
{
    const char *name = sigabbrev_np(signal);
    const char *description = sigdescr_np(signal);
    std::string text = name ? std::string("SIG") + name : "signal " + std::to_string(signal);
    if (description)
        text += std::string(" (") + description + ")";
    return text;
}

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

// The calls other threads were in when a fault ended the child in one:
// ", beside iReadCardBas and ICC_Reader_Libinfo in other threads".
std::string racedText(const SharedState &shared, long faulting)
{
    std::vector<std::string> beside;
    for (const SharedState::ThreadCall &slot : shared.threadCalls) {
        const int function = slot.function.load();
        if (function < 0 || slot.thread.load() == faulting)
            continue;
        const std::string name = functionName(function);
        if (std::find(beside.begin(), beside.end(), name) == beside.end())
            beside.push_back(name);
    }
    if (faulting == 0 || beside.empty())
        return {};
    std::string text = ", beside ";
    for (std::size_t i = 0; i < beside.size(); ++i)
        text += (i == 0 ? "" : i + 1 == beside.size() ? " and " : ", ") + beside[i];
    return text + (beside.size() == 1 ? " in another thread" : " in other threads");
}

std::string secondsText(std::chrono::milliseconds limit)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(limit.count()) / 1000.0);
    return text;
}

// A line as a report may quote it: printable, and short.
std::string excerpt(const std::string &line)
{
    std::string text;
    for (const char c : line.substr(0, 80))
        text += (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
                    ? '?'
                    : c;
    return line.size() > 80 ? text + "…" : text;
}

// Splits what arrived into lines, each a message signed with the token;
// any other line is set aside as garbled.
void takeLines(std::string &pending, std::uint64_t token, ChildOutcome &outcome)
{
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = pending.substr(start, end - start);
        nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
        const auto signature = message.is_object() ? message.find("token") : message.end();
        if (message.is_object() && signature != message.end() && signature->is_number_unsigned() &&
            signature->get<std::uint64_t>() == token) {
            message.erase("token");
            outcome.messages.push_back(std::move(message));
        } else {
            outcome.garbled.push_back(excerpt(line));
        }
    }
    pending.erase(0, start);
    // A line that never ends is as garbled as one that does not parse.
    if (pending.size() > 1024 * 1024) {
        outcome.garbled.push_back(excerpt(pending));
        pending.clear();
    }
}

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

Channel::Channel(int pipe, SharedState &shared, std::uint64_t token)
    : pipe_(pipe)
    , shared_(shared)
    , token_(token)
    , owner_(currentProcess())
{
}

void Channel::send(const nlohmann::json &message)
{
    if (currentProcess() != owner_)
        return;
    nlohmann::json signed_ = message;
    signed_["token"] = token_;
    const std::string line =
        signed_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
    writeAll(pipe_, line.data(), line.size());
}

SharedState::ThreadCall *SharedState::slotOf(long thread)
{
    for (ThreadCall &slot : threadCalls)
        if (slot.thread.load() == thread)
            return &slot;
    for (ThreadCall &slot : threadCalls) {
        long free = 0;
        if (slot.thread.compare_exchange_strong(free, thread))
            return &slot;
    }
    return nullptr;
}

std::optional<int> SharedState::functionOf(long thread) const
{
    for (const ThreadCall &slot : threadCalls)
        if (slot.thread.load() == thread)
            return slot.function.load();
    return std::nullopt;
}

int SharedState::callInProgress() const
{
    const int last = activeFunction.load();
    if (last != kNone)
        return last;
    for (const ThreadCall &slot : threadCalls)
        if (const int function = slot.function.load(); function != kNone)
            return function;
    return kNone;
}

int SharedState::callAtEnd() const
{
    if (const long thread = faultThread.load(); thread != 0)
        if (const std::optional<int> own = functionOf(thread))
            return *own;
    return callInProgress();
}

// The marks of a call are stores of the checker's own thread that the
// parent reads after the process ended, or, for the progress, at any time
// as a time to compare: none needs a fence of its own, which would cost a
// locked instruction each on every call.  The count of calls and the mark
// of the call entered last are shared by every thread that calls.
std::chrono::steady_clock::time_point
Channel::enter(contract::Id function,
               std::span<const std::pair<const kit::FencedBuffer *, int>> buffers)
{
    for (std::size_t i = 0; i < kMaxFencedParameters; ++i) {
        SharedState::Fence &fence = shared_.fences[i];
        const bool used = i < buffers.size();
        fence.start.store(used ? buffers[i].first->fenceStart() : 0, std::memory_order_release);
        fence.end.store(used ? buffers[i].first->fenceEnd() : 0, std::memory_order_release);
        fence.parameter.store(used ? buffers[i].second : -1, std::memory_order_release);
    }
    const Clock::time_point now = Clock::now();
    shared_.progressNanoseconds.store(nanosecondsOf(now), std::memory_order_release);
    mark(static_cast<int>(function));
    return now;
}

void Channel::mark(int function)
{
    if (SharedState::ThreadCall *slot = slotOfThisThread(shared_))
        slot->function.store(function, std::memory_order_release);
    shared_.activeFunction.store(function, std::memory_order_release);
}

void Channel::leave()
{
    leave(Clock::now());
}

void Channel::leave(std::chrono::steady_clock::time_point now)
{
    if (currentProcess() != owner_)
        _exit(0);
    int active = SharedState::kNone;
    if (SharedState::ThreadCall *slot = slotOfThisThread(shared_)) {
        // Only this thread writes its slot's call.
        active = slot->function.load(std::memory_order_relaxed);
        slot->function.store(SharedState::kNone, std::memory_order_release);
        // The call entered last stays marked when it is another thread's.
        int last = active;
        shared_.activeFunction.compare_exchange_strong(last, SharedState::kNone);
    } else {
        active = shared_.activeFunction.exchange(SharedState::kNone);
    }
    if (active >= 0)
        shared_.calls[static_cast<std::size_t>(active)].fetch_add(1, std::memory_order_relaxed);
    shared_.progressNanoseconds.store(nanosecondsOf(now), std::memory_order_release);
}

void Channel::enterLoading()
{
    shared_.progressNanoseconds.store(nowNanoseconds());
    mark(SharedState::kLoading);
}

Isolation::Isolation(std::size_t memoryLimitBytes)
    : memoryLimit_(memoryLimitBytes)
    , token_(std::random_device()() * 0x100000000ULL + std::random_device()())
{
    // Whatever a driver starts and leaves behind becomes the checker's child
    // when its parent ends, so that it can be found and ended.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    endGroupOnInterrupt();
    void *page = mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        throw std::runtime_error(std::string("mmap of the shared page failed: ") +
                                 std::strerror(errno));
    shared_ = new (page) SharedState;
}

Isolation::~Isolation()
{
    shared_->~SharedState();
    munmap(shared_, sizeof(SharedState));
}

ChildOutcome Isolation::run(std::chrono::milliseconds limit,
                            const std::function<void(Channel &)> &work)
{
    shared_->~SharedState();
    new (shared_) SharedState;
    shared_->progressNanoseconds.store(nowNanoseconds());

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
    // What the parent has buffered must not be written a second time by a
    // child that a driver ends with exit().
    std::fflush(nullptr);
    const Clock::time_point started = Clock::now();
    ProcessorHold hold;
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        close(fds[0]);
        close(fds[1]);
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(error));
    }
    if (child == 0) {
        // Before any of the driver's code runs, that its threads may run on
        // any of the checker's processors.
        hold.release();
        close(fds[0]);
        setpgid(0, 0);
        // A checker that a driver killed takes the check with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == 1)
            _exit(0);
        runChild(fds[1], work);
    }
    // Both sides set the group, so that it exists before either goes on.
    setpgid(child, child);
    g_runningGroup.store(child);
    close(fds[1]);

    ChildOutcome outcome;
    const Ending ending = watch(child, fds[0], limit, outcome);
    close(fds[0]);
    outcome.leftRunning = endStragglers(child);
    g_runningGroup.store(0);
    outcome.elapsed = Clock::now() - started;
    for (std::size_t i = 0; i < contract::kFunctionCount; ++i)
        outcome.calls[i] = shared_->calls[i].load();
    explain(ending, child, limit, outcome);
    return outcome;
}

void Isolation::runChild(int pipe, const std::function<void(Channel &)> &work)
{
    // Standard output carries the report; whatever a driver prints goes to
    // standard error.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    // What the driver starts stays this process's child when the process
    // between them ends, so that the settling finds it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer reserves terabytes of address space for its shadow:
    // under it the cap would stop the check, not the driver.
    if (memoryLimit_ > 0) {
        const rlimit cap{memoryLimit_, memoryLimit_};
        setrlimit(RLIMIT_AS, &cap);
    }
#endif
    watchFaults(*shared_);
    Channel channel(pipe, *shared_, token_);
    try {
        work(channel);
        settle();
        channel.send({{"done", true}});
    } catch (const std::exception &error) {
        channel.send({{"error", error.what()}});
    }
    std::fflush(nullptr);
    _exit(0);
}

Isolation::Ending Isolation::watch(pid_t child, int pipe, std::chrono::milliseconds limit,
                                   ChildOutcome &outcome)
{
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
        poll(watched, count, exited >= 0 ? 100 : 5);
        if (!closed)
            readAvailable(pipe, pending, closed);
        takeLines(pending, token_, outcome);
        if (waitpid(child, &ending.status, WNOHANG) == child)
            break;
        const std::int64_t stalled = nowNanoseconds() - shared_->progressNanoseconds.load();
        if (!ending.timedOut && stalled > std::chrono::nanoseconds(limit).count()) {
            ending.active = shared_->callInProgress();
            ending.timedOut = true;
            kill(-child, SIGKILL);
            kill(child, SIGKILL);
        }
    }
    if (exited >= 0)
        close(exited);
    // What the child wrote before it ended; a process it left behind that
    // holds the pipe open is ended afterwards, and not waited for here.
    readAvailable(pipe, pending, closed);
    takeLines(pending, token_, outcome);
    if (!ending.timedOut)
        ending.active = shared_->callAtEnd();
    return ending;
}

void Isolation::explain(const Ending &ending, pid_t child, std::chrono::milliseconds limit,
                        ChildOutcome &outcome) const
{
    const int active = ending.active;
    if (active >= 0)
        outcome.failedFunction = static_cast<contract::Id>(active);
    const auto lastHas = [&](const char *key) {
        return !outcome.messages.empty() && outcome.messages.back().contains(key);
    };
    if (ending.timedOut) {
        outcome.kind = kind::kTimeLimit;
        if (active >= 0)
            outcome.failure = functionName(active) + " did not return within " + secondsText(limit);
        else if (active == SharedState::kLoading)
            outcome.failure = "the library did not finish loading within " + secondsText(limit);
        else
            outcome.failure = "made no progress for " + secondsText(limit);
    } else if (WIFSIGNALED(ending.status)) {
        noteOverrun(active, outcome);
        if (outcome.overrunBufferSize) {
            outcome.kind = kind::kOverrun;
            outcome.failure = functionName(active) + " wrote more than " +
                              std::to_string(kit::kGuardSize) + " bytes past the " +
                              std::to_string(*outcome.overrunBufferSize) + "-byte buffer (" +
                              outcome.overrunBuffer + ")";
        } else {
            outcome.kind = kind::kCrash;
            outcome.failure =
                "crashed with " + signalText(WTERMSIG(ending.status)) + " " + whereText(active);
            const long thread = shared_->faultThread.load();
            if (thread != 0 && thread != child)
                outcome.failure += ", in thread " + std::to_string(thread) +
                                   (shared_->functionOf(thread) ? "" : " of the driver's own");
            outcome.failure += racedText(*shared_, thread);
        }
    } else if (lastHas("done")) {
        outcome.finished = true;
    } else if (lastHas("error")) {
        outcome.kind = kind::kCrash;
        const nlohmann::json &error = outcome.messages.back()["error"];
        outcome.failure = "the check's process stopped: " +
                          (error.is_string() ? error.get<std::string>() : error.dump());
    } else {
        outcome.kind = kind::kExit;
        outcome.failure = "the process ended with exit status " +
                          std::to_string(WEXITSTATUS(ending.status)) + " " + whereText(active);
    }
}

// A segmentation fault in the fence page after one of the active call's
// output buffers and its guard zone.
void Isolation::noteOverrun(int active, ChildOutcome &outcome) const
{
    if (active < 0 || shared_->faultSignal.load() != SIGSEGV)
        return;
    const std::uintptr_t address = shared_->faultAddress.load();
    for (const SharedState::Fence &fence : shared_->fences) {
        const int parameter = fence.parameter.load();
        if (parameter >= 0 && address >= fence.start.load() && address < fence.end.load()) {
            const contract::Parameter &written =
                contract::functions()[static_cast<std::size_t>(active)]
                    .parameters[static_cast<std::size_t>(parameter)];
            outcome.overrunBufferSize = written.size;
            outcome.overrunBuffer = std::string(written.name);
            return;
        }
    }
}

} // namespace sscard::check
