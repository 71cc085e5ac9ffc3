#include "recorder.h"

#include "ownfile.h"
#include "safetext.h"
#include "signals.h"
#include "spyenvironment.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sscard::spy {

namespace {

Recorder *installed = nullptr;

constexpr int kFree = 0;
constexpr int kClaimed = 1;
constexpr int kRunning = 2;
constexpr int kEnding = 3;

constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};
struct sigaction previousActions[NSIG];

std::int64_t monotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

long threadId()
{
    return static_cast<long>(::syscall(SYS_gettid));
}

thread_local long cachedThread = 0;

void onSignal(int signal, siginfo_t *info, void *)
{
    const int savedErrno = errno;
    if (installed != nullptr)
        installed->end(nullptr, signal);
    // Then the process ends as it would have without the spy: by the
    // handler the program had, or by the default action.  A fault returns
    // to the instruction and strikes again; a sent signal is sent again.
    ::sigaction(signal, &previousActions[signal], nullptr);
    if (!kit::isFatalSignal(signal) || info == nullptr || info->si_code <= 0)
        ::syscall(SYS_tgkill, ::getpid(), threadId(), signal);
    errno = savedErrno;
}

void installHandlers()
{
    struct sigaction action
    {
    };
    action.sa_sigaction = &onSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&action.sa_mask);
    for (const int signal : kit::kFatalSignals) {
        ::sigaction(signal, nullptr, &previousActions[signal]);
        ::sigaction(signal, &action, nullptr);
    }
    // A program that handles or ignores an ending signal keeps its way.
    for (const int signal : kEndingSignals) {
        ::sigaction(signal, nullptr, &previousActions[signal]);
        if (!(previousActions[signal].sa_flags & SA_SIGINFO) &&
            previousActions[signal].sa_handler == SIG_DFL)
            ::sigaction(signal, &action, nullptr);
    }
}

bool enabled(const char *variable, const char *value)
{
    const char *set = std::getenv(variable);
    return set != nullptr && std::strcmp(set, value) == 0;
}

char endBuffer[1 << 16];

long forkingThread = 0;

bool isRegularFile(int fd)
{
    struct stat status
    {
    };
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// Writes all of data, or as much as fd takes; the bytes written.  Writing
// into a pipe whose reader has gone raises SIGPIPE, which would end the
// program: held back on this thread for the write, and taken back if the
// write raised it.  Async-signal-safe.
std::size_t writeTo(int fd, bool regular, const char *data, std::size_t size, int &error)
{
    sigset_t pipeSignal;
    sigset_t previous;
    if (!regular) {
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    }
    std::size_t done = 0;
    error = 0;
    while (done < size) {
        const ssize_t written = ::write(fd, data + done, size - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            error = written < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(written);
    }
    if (!regular) {
        if (error == EPIPE && !sigismember(&previous, SIGPIPE)) {
            const timespec none{};
            ::sigtimedwait(&pipeSignal, nullptr, &none);
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    return done;
}

} // namespace

long Recorder::thread()
{
    if (cachedThread == 0)
        cachedThread = threadId();
    return cachedThread;
}

Recorder &Recorder::get()
{
    // Never destroyed: calls of other threads may still arrive while the
    // process exits.
    static Recorder *const recorder = new Recorder;
    return *recorder;
}

Recorder::Recorder()
{
    form_.json = enabled(kFormatVariable, kJsonLines);
    form_.diffable = enabled(kDiffableVariable, kSwitchOn);
    form_.cardholderDataShown = enabled(kCardholderDataVariable, kShown);
    const char *path = std::getenv(kLogVariable);
    if (path != nullptr && *path != '\0')
        open(path);
    regular_ = isRegularFile(fd_);

    installed = this;
    installHandlers();
    std::atexit([] { Recorder::get().end("the process exited", 0); });
    ::pthread_atfork(
        [] {
            Recorder &recorder = Recorder::get();
            forkingThread = threadId();
            recorder.writeMutex_.lock();
            recorder.totalsMutex_.lock();
        },
        [] {
            Recorder &recorder = Recorder::get();
            recorder.totalsMutex_.unlock();
            recorder.writeMutex_.unlock();
        },
        [] {
            cachedThread = 0;
            Recorder::get().resetAfterFork();
        });
}

void Recorder::open(const char *path)
{
    // O_RDWR: the last byte of what an earlier run left is read below.
    const kit::OwnFile file = kit::openOwnFile(path, O_RDWR | O_APPEND);
    if (file.refused()) {
        spyLine(std::string("cannot write the record to ") + path + ": " + kit::refusalText(file) +
                "; writing it here");
        return;
    }
    const int fd = file.fd;
    fd_ = fd;
    path_ = path;
    // A record cut short by the previous run gets its line ended, so that
    // this run's first line stands on its own.
    char last = '\n';
    if (file.status.st_size > 0 && ::pread(fd, &last, 1, file.status.st_size - 1) == 1 &&
        last != '\n')
        needsNewline_ = true;
}

void Recorder::resetAfterFork()
{
    // The child has one thread, the one that forked, with a new number;
    // its summary counts its own calls.
    totalsMutex_.unlock();
    writeMutex_.unlock();
    for (Slot &slot : slots_) {
        if (slot.state.load() != kRunning)
            continue;
        if (slot.thread == forkingThread)
            slot.thread = threadId();
        else
            slot.state.store(kFree);
    }
    for (Totals &totals : totals_) {
        totals.calls = totals.failures = totals.notes = totals.total = 0;
        totals.microseconds.clear();
    }
}

Recorder::InFlight::InFlight(Recorder &recorder, contract::Id id, const CallHead &head)
    : slot_(kSlots)
{
    thread_local std::string line;
    line.clear();
    appendStartLine(line, recorder.form_, head);
    recorder.write(line);
    for (std::size_t i = 0; i < kSlots; ++i) {
        int expected = kFree;
        Slot &slot = recorder.slots_[i];
        if (!slot.state.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire))
            continue;
        slot.thread = thread();
        slot.function = static_cast<std::size_t>(id);
        slot.head = &head;
        slot.startNanoseconds = monotonicNanoseconds();
        slot.state.store(kRunning, std::memory_order_release);
        slot_ = i;
        return;
    }
}

Recorder::InFlight::~InFlight()
{
    if (slot_ == kSlots)
        return;
    Slot &slot = Recorder::get().slots_[slot_];
    int expected = kRunning;
    while (!slot.state.compare_exchange_weak(expected, kFree, std::memory_order_release)) {
        // end() is writing this call's line from the call's memory, which
        // must stay until it has.
        if (expected == kEnding)
            ::sched_yield();
        expected = kRunning;
    }
}

void Recorder::call(contract::Id id, const CallHead &head, const kit::Record &record)
{
    thread_local std::string text;
    text.clear();
    appendCallLine(text, form_, head, record);
    {
        std::lock_guard lock(totalsMutex_);
        Totals &totals = totals_[static_cast<std::size_t>(id)];
        ++totals.calls;
        if (!contract::function(id).succeeded(record.status))
            ++totals.failures;
        totals.notes += static_cast<long long>(record.notes.size());
        if (record.microseconds) {
            totals.microseconds.push_back(*record.microseconds);
            // A duration the host forged cannot wrap the total round.
            if (__builtin_add_overflow(totals.total, *record.microseconds, &totals.total))
                totals.total = *record.microseconds < 0 ? LLONG_MIN : LLONG_MAX;
        }
    }
    write(text);
}

void Recorder::spyLine(const std::string &text)
{
    // Only the tool's own text can say it: a call's arguments could hold
    // the same words.
    const bool saysInClear = text.ends_with(kit::kShownInClear);
    write(kit::toolLine(form_, std::chrono::system_clock::now(), thread(), text), saysInClear);
}

void Recorder::write(std::string_view text, bool saysInClear)
{
    std::lock_guard lock(writeMutex_);
    if (broken_)
        return;
    if (needsNewline_) {
        needsNewline_ = false;
        if (!writeAll("\n", 1))
            return;
    }
    // The run's first line says when the data is in clear: the driver's
    // line in process does, but under --isolate a call's start line comes
    // before the host is started, and a complaint (a record that cannot be
    // opened) can come first in either.
    if (form_.cardholderDataShown && !clearSaid_) {
        clearSaid_ = true;
        if (!saysInClear) {
            const std::string said = kit::toolLine(form_, std::chrono::system_clock::now(),
                                                   thread(), kit::kShownInClear);
            if (!writeAll(said.data(), said.size()))
                return;
        }
    }
    writeAll(text.data(), text.size());
}

bool Recorder::writeAll(const char *data, std::size_t size)
{
    int error = 0;
    const std::size_t done = writeTo(fd_, regular_, data, size, error);
    if (done == size)
        return true;
    if (done > 0)
        needsNewline_ = true;
    if (error == EPIPE)
        broken_ = true;
    lost(error);
    return false;
}

// Said once, on standard error unless that is the record's own broken pipe.
void Recorder::lost(int error)
{
    if (complained_ || ended_.load())
        return;
    complained_ = true;
    const std::string where = path_.empty() ? std::string("on standard error") : path_;
    const std::string message = "sscard-spy: the record " + where + " is incomplete from " +
                                kit::timeStamp(std::chrono::system_clock::now()) +
                                " on: " + std::strerror(error) +
                                (broken_ ? "; no more calls are recorded\n" : "\n");
    if (fd_ != 2 || !broken_) {
        int ignored = 0;
        writeTo(2, isRegularFile(2), message.data(), message.size(), ignored);
    }
}

void Recorder::endIfStarted(const char *fate)
{
    if (installed != nullptr)
        installed->end(fate, 0);
}

void Recorder::end(const char *fate, int signal)
{
    if (ended_.exchange(true))
        return;
    kit::SafeText text{endBuffer, sizeof endBuffer};
    const long self = threadId();
    const std::int64_t now = monotonicNanoseconds();
    std::array<std::size_t, kSlots> unfinished{};
    std::size_t unfinishedCount = 0;
    for (Slot &slot : slots_) {
        int expected = kRunning;
        if (!slot.state.compare_exchange_strong(expected, kEnding, std::memory_order_acquire))
            continue;
        unfinished[unfinishedCount++] = slot.function;
        text.size = 0;
        kit::appendCutShortLine(text, form_, *slot.head,
                                {signal, slot.thread == self, fate, now - slot.startNanoseconds});
        if (!broken_)
            writeAll(text.data, text.size);
        // Should the process go on after all (a thread that joins one in
        // a call while exit() runs), the call ends as any other.
        slot.state.store(kRunning, std::memory_order_release);
    }

    // The totals' mutex is held only while a call is counted; a thread
    // that holds it while a signal strikes it never lets it go.
    bool locked = false;
    for (int attempt = 0; attempt < 200 && !locked; ++attempt) {
        locked = totalsMutex_.try_lock();
        if (!locked) {
            const timespec millisecond{0, 1000000};
            ::nanosleep(&millisecond, nullptr);
        }
    }
    text.size = 0;
    if (locked) {
        // A call that did not return counts, and counts as a failure.
        for (std::size_t i = 0; i < unfinishedCount; ++i) {
            ++totals_[unfinished[i]].calls;
            ++totals_[unfinished[i]].failures;
        }
        appendSummary(text);
        totalsMutex_.unlock();
    } else {
        kit::appendSummaryUnavailable(text, form_);
    }
    if (text.size > 0 && !broken_)
        writeAll(text.data, text.size);
}

void Recorder::appendSummary(kit::SafeText &out)
{
    std::array<kit::SummaryRow, contract::kFunctionCount> rows{};
    std::size_t count = 0;
    for (std::size_t i = 0; i < totals_.size(); ++i) {
        Totals &totals = totals_[i];
        if (totals.calls > 0)
            rows[count++] = {contract::functions()[i].name,
                             totals.calls,
                             totals.failures,
                             totals.notes,
                             totals.total,
                             totals.microseconds};
    }
    kit::appendSummary(out, form_, std::span(rows.data(), count));
}

} // namespace sscard::spy
