#include "hostcall.h"

#include "recorder.h"
#include "signals.h"
#include "spyenvironment.h"
#include "target.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

extern char **environ;

namespace sscard::spy {

namespace {

constexpr char kHostProgram[] = "sscard-spy-host";
// Most answers that need no card come within this.
constexpr std::chrono::microseconds kAnswerSpin(100);

std::string folderOf(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

std::string realPath(const std::string &path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// A signal by its name, or by its number where the kit has no name for it.
std::string signalText(int signal)
{
    const std::string_view name = kit::signalName(signal);
    return name.starts_with("SIG") ? std::string(name) : "signal " + std::to_string(signal);
}

// How a host that is gone ended, as the driver did it:
//   the driver crashed with SIGSEGV / the driver ended its host process
//   with exit status 3 / the driver's host process was killed by SIGTERM
std::string howItEnded(pid_t pid)
{
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (reaped != pid)
        return "the driver's host process ended"; // reaped by a SIGCHLD handler of the program's
    if (WIFEXITED(status))
        return "the driver ended its host process with exit status " +
               std::to_string(WEXITSTATUS(status));
    if (!WIFSIGNALED(status))
        return "the driver's host process ended";
    const int signal = WTERMSIG(status);
    return kit::isFatalSignal(signal)
               ? "the driver crashed with " + signalText(signal)
               : "the driver's host process was killed by " + signalText(signal);
}

// The program's environment for the host: the target's folders searched
// first, as for a library that needs others beside it, and neither the
// spy's folder nor a relative one.
std::vector<std::string> hostEnvironment(const std::string &target, const std::string &spyFolder)
{
    std::string searched = folderOf(target);
    const std::string realFolder = folderOf(realPath(target));
    if (realFolder != searched)
        searched += ":" + realFolder;
    std::vector<std::string> environment;
    for (char **variable = environ; *variable != nullptr; ++variable) {
        const std::string entry = *variable;
        if (entry.rfind(std::string(kIsolateVariable) + "=", 0) == 0)
            continue;
        if (entry.rfind("LD_LIBRARY_PATH=", 0) == 0) {
            std::istringstream folders(entry.substr(std::strlen("LD_LIBRARY_PATH=")));
            std::string folder;
            while (std::getline(folders, folder, ':'))
                // A relative folder names another place in each working
                // directory; the host is in none the program was started in.
                if (folder.starts_with("/") && realPath(folder) != realPath(spyFolder))
                    searched += ":" + folder;
            continue;
        }
        environment.push_back(entry);
    }
    environment.push_back("LD_LIBRARY_PATH=" + searched);
    return environment;
}

std::optional<std::chrono::milliseconds> configuredTimeLimit(std::string &text)
{
    const char *value = std::getenv(kCallTimeoutVariable);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    char *end = nullptr;
    const double seconds = std::strtod(value, &end);
    if (*end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 1e6) {
        Recorder::get().spyLine(std::string(kCallTimeoutVariable) + "=" + value +
                                " is no number of seconds; the calls have no time limit");
        return std::nullopt;
    }
    text = value;
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}

// Runs spawn on a thread of the spy's own that lasts as long as the
// program: PR_SET_PDEATHSIG ends the host when the thread that started it
// ends, and a thread of the program's that calls the driver may end long
// before the program does.
int onLastingThread(const std::function<int()> &spawn)
{
    struct Lasting
    {
        std::mutex mutex;
        std::condition_variable changed;
        const std::function<int()> *job = nullptr;
        int result = 0;
    };
    // Never freed: the thread waits on it until the process ends.
    static Lasting *const lasting = [] {
        auto *state = new Lasting;
        std::thread([state] {
            std::unique_lock lock(state->mutex);
            for (;;) {
                state->changed.wait(lock, [state] { return state->job != nullptr; });
                state->result = (*state->job)();
                state->job = nullptr;
                state->changed.notify_all();
            }
        }).detach();
        return state;
    }();
    std::unique_lock lock(lasting->mutex);
    lasting->job = &spawn;
    lasting->changed.notify_all();
    lasting->changed.wait(lock, [] { return lasting->job == nullptr; });
    return lasting->result;
}

Exchange failed(int status, const std::string &message, const std::string &note)
{
    Exchange exchange;
    exchange.outcome = Exchange::Outcome::Failed;
    exchange.status = status;
    exchange.message = "sscard-spy: " + message;
    exchange.note = note;
    return exchange;
}

// A call the spy answers itself, as it does in process.
Exchange notForwarded(const std::string &message)
{
    Exchange exchange;
    exchange.outcome = Exchange::Outcome::NotForwarded;
    exchange.status = kNotForwarded;
    exchange.message = "sscard-spy: " + message;
    exchange.note = "not forwarded";
    return exchange;
}

} // namespace

bool isolated()
{
    static const bool isolated = [] {
        const char *value = std::getenv(kIsolateVariable);
        return value != nullptr && std::strcmp(value, kSwitchOn) == 0;
    }();
    return isolated;
}

HostProcess &HostProcess::get()
{
    static HostProcess host;
    return host;
}

HostProcess::HostProcess()
    : target_(Target::configuredPath())
{
    timeLimit_ = configuredTimeLimit(timeLimitText_);
    // Beside the spy's own file, found when the spy was loaded: never
    // through the name it was loaded by.
    const std::string &spy = spyFile();
    if (!spy.empty())
        hostProgram_ = folderOf(spy) + "/" + kHostProgram;
    // The same refusals as in process, without starting a host for them.
    if (target_.empty() || target_.front() != '/')
        loadFailure_ = "not an absolute path";
    else if (realPath(target_) == realPath(spy))
        loadFailure_ = "is the spy itself";
    if (!loadFailure_.empty())
        Recorder::get().spyLine("cannot forward to " + target_ + ": " + loadFailure_);
}

HostProcess::~HostProcess()
{
    if (pid_ == 0)
        return;
    // The host ends at the end of its channel, running the driver's own
    // teardown as the program's exit would; a driver that takes too long
    // is not waited for.
    ::close(socket_);
    for (int waited = 0; waited < 200; ++waited) {
        if (::waitpid(pid_, nullptr, WNOHANG) != 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::optional<std::chrono::steady_clock::time_point> HostProcess::deadline() const
{
    if (!timeLimit_)
        return std::nullopt;
    return std::chrono::steady_clock::now() + *timeLimit_;
}

std::optional<std::string> HostProcess::start()
{
    if (hostProgram_.empty())
        return std::string("the spy's own file cannot be found, nor the ") + kHostProgram +
               " beside it";
    if (::access(hostProgram_.c_str(), X_OK) != 0)
        return "there is no " + std::string(kHostProgram) + " beside the spy in " +
               folderOf(hostProgram_);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return std::string("no socket: ") + std::strerror(errno);
    const int memory = wire::HostChannel::createMemory();
    if (memory < 0) {
        const std::string why = std::string("no shared memory: ") + std::strerror(errno);
        ::close(ends[0]);
        ::close(ends[1]);
        return why;
    }
    // Above the numbers the host finds them on: dup2 of a descriptor onto
    // itself would leave close-on-exec set.
    const int hostEnd = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
    const int hostMemory = ::fcntl(memory, F_DUPFD_CLOEXEC, 10);
    ::close(ends[1]);
    ::close(memory);
    channel_ = std::make_unique<wire::HostChannel>(hostMemory, ends[0]);

    const std::string parent = std::to_string(::getpid());
    std::vector<char *> arguments{const_cast<char *>(hostProgram_.c_str()),
                                  const_cast<char *>(target_.c_str()),
                                  const_cast<char *>(parent.c_str()), nullptr};
    std::vector<std::string> environment = hostEnvironment(target_, folderOf(hostProgram_));
    std::vector<char *> variables;
    for (std::string &variable : environment)
        variables.push_back(variable.data());
    variables.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, hostEnd, wire::kHostSocket);
    posix_spawn_file_actions_adddup2(&actions, hostMemory, wire::kHostMemory);
    // The host starts with no signal blocked or ignored, whatever the
    // program's thread does.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = onLastingThread([&] {
        return ::posix_spawn(&pid, hostProgram_.c_str(), &actions, &attributes, arguments.data(),
                             variables.data());
    });
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(hostEnd);
    ::close(hostMemory);
    if (spawned != 0 || !channel_->valid()) {
        ::close(ends[0]);
        channel_.reset();
        if (spawned == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return std::string("cannot map the shared memory");
        }
        return "cannot run " + hostProgram_ + ": " + std::strerror(spawned);
    }
    pid_ = pid;
    socket_ = ends[0];
    process_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process_ >= 0)
        ::fcntl(process_, F_SETFD, FD_CLOEXEC);
    channel_->watch(process_);

    std::vector<unsigned char> payload;
    const wire::Received received = wire::receive(socket_, payload, deadline());
    if (received != wire::Received::Frame) {
        const bool timedOut = received == wire::Received::TimedOut;
        const std::string ended = stop();
        return timedOut ? "loading " + target_ + " took longer than the " + timeLimitText_ +
                              " s time limit"
                        : ended + " while loading " + target_;
    }
    wire::Reader hello(std::move(payload));
    wire::Greeting greeting;
    if (!wire::decodeGreeting(hello, greeting)) {
        stop();
        return "garbled reply from the host while loading " + target_;
    }
    if (!greeting.loaded) {
        loadFailure_ = greeting.failure.empty() ? "cannot be loaded" : greeting.failure;
        Recorder::get().spyLine("cannot forward to " + target_ + ": " + loadFailure_);
        stop();
        return std::nullopt;
    }
    std::string lacking;
    for (const contract::Function &function : contract::functions()) {
        missing_[std::size_t(function.id)] = greeting.missing[std::size_t(function.id)];
        if (missing_[std::size_t(function.id)])
            lacking += " " + std::string(function.name);
    }
    Recorder::get().spyLine(
        "forwarding to " + target_ + " in host process " + std::to_string(pid_) +
        (lacking.empty() ? std::string() : "; it lacks" + lacking) +
        (Recorder::get().form().cardholderDataShown ? "; " + std::string(kit::kShownInClear)
                                                    : std::string()));
    return std::nullopt;
}

std::string HostProcess::stop()
{
    // A host that died keeps the status it died with; one that overstayed,
    // or closed its end without ending, ends here.
    ::kill(pid_, SIGKILL);
    ::close(socket_);
    socket_ = -1;
    if (process_ >= 0)
        ::close(process_);
    process_ = -1;
    channel_.reset();
    const std::string ended = howItEnded(pid_);
    pid_ = 0;
    return ended;
}

void HostProcess::forget(const std::string &why)
{
    for (const std::int64_t handle : handles_)
        staleHandles_[handle] = why;
    handles_.clear();
}

Exchange HostProcess::call(const contract::Function &function, std::optional<std::int64_t> handle,
                           wire::Writer &request, kit::CallFrame &callFrame)
{
    const std::lock_guard lock(mutex_);
    const std::string name(function.name);
    if (pid_ != 0) {
        // A host can die between calls, of a thread of the driver's own.
        if (channel_->hostGone()) {
            const std::string ended = stop();
            Recorder::get().spyLine(ended + " between calls; a fresh host process takes " + name);
            forget(ended + " between calls");
        }
    }
    if (pid_ == 0 && loadFailure_.empty()) {
        if (const std::optional<std::string> why = start())
            return failed(contract::kStatusHostNotStarted,
                          "the driver's host process could not be started: " + *why,
                          "host process not started: " + *why);
    }
    if (!loadFailure_.empty())
        return notForwarded(target_ + ": " + loadFailure_);
    if (missing_[std::size_t(function.id)])
        return notForwarded(target_ + " has no function " + name);
    if (handle && handles_.count(*handle) == 0) {
        const auto stale = staleHandles_.find(*handle);
        if (stale != staleHandles_.end())
            return failed(contract::kStatusStaleReaderHandle,
                          "reader handle " + std::to_string(*handle) +
                              " was opened in a driver host process that is gone (" +
                              stale->second + "); open the reader again",
                          "reader handle from before a host restart");
    }

    const std::vector<unsigned char> &frame = request.frame();
    if (frame.size() > wire::HostChannel::kRequestArea)
        return notForwarded("the inputs of " + name + " (" + std::to_string(frame.size()) +
                            " bytes) are more than the " +
                            std::to_string(wire::HostChannel::kRequestArea >> 20) +
                            " MiB the host process takes");
    std::vector<unsigned char> payload;
    const auto start = std::chrono::steady_clock::now();
    const auto lasted = [&] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    };
    const wire::Received received = channel_->post(frame)
                                        ? channel_->awaitReply(payload, deadline(), kAnswerSpin)
                                        : wire::Received::Closed;
    if (received == wire::Received::TimedOut) {
        stop();
        const std::string why = name + " did not return within the " + timeLimitText_ +
                                " s time limit (--call-timeout)";
        forget(why);
        Exchange exchange =
            failed(contract::kStatusCallTimedOut,
                   why + "; its host process was stopped, and the next call starts a fresh one",
                   "no answer within the " + timeLimitText_ + " s time limit");
        exchange.microseconds = lasted();
        return exchange;
    }
    if (received == wire::Received::Closed) {
        const std::string ended = stop();
        forget(ended + " in " + name);
        Exchange exchange =
            failed(contract::kStatusHostDied,
                   ended + " in " + name + "; the next call starts a fresh host process", ended);
        exchange.microseconds = lasted();
        return exchange;
    }

    wire::Reply reply{wire::Reader(std::move(payload))};
    const std::optional<std::int64_t> microseconds = reply.readAnswer(callFrame);
    if (!microseconds) {
        // Only a host whose memory the driver ruined lays out a reply the
        // spy cannot read: nothing it says, its handles included, is kept.
        stop();
        const std::string why = "garbled reply from the host in " + name;
        forget(why);
        Exchange exchange = failed(contract::kStatusGarbledReply,
                                   why + "; its host process was stopped, and the next call "
                                         "starts a fresh one",
                                   "garbled reply from the host");
        exchange.microseconds = lasted();
        return exchange;
    }
    Exchange exchange;
    exchange.outcome = Exchange::Outcome::Answered;
    exchange.status = reply.status;
    exchange.microseconds = *microseconds;
    if (function.id == contract::Id::ICC_Reader_Open && function.succeeded(exchange.status)) {
        handles_.insert(exchange.status);
        staleHandles_.erase(exchange.status);
    } else if (function.id == contract::Id::ICC_Reader_Close && handle &&
               function.succeeded(exchange.status)) {
        handles_.erase(*handle);
    }
    return exchange;
}

} // namespace sscard::spy
