// Callers at once (--threads N): the soak run's read-only calls from N
// threads of one process, then from two processes at the same time, each
// answer compared with the answer of the same call made alone.  What only a
// second caller shows: an answer formatted in one static buffer, state kept
// per process where it must be per thread, a device or a lock that one
// process holds.
#include "checkwork.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>

namespace sscard::check::work {

using contract::Id;
using Clock = std::chrono::steady_clock;

namespace {

// Long enough for every caller to meet every other in each function; each
// caller makes at least kMinimumRounds rounds, however slow the calls.
constexpr std::chrono::milliseconds kRaceTime{500};
constexpr int kMinimumRounds = 10;
constexpr int kIdle = -1;

bool sameAnswer(const Answer &a, const Answer &b)
{
    return a.status == b.status && a.succeeded == b.succeeded && a.text == b.text &&
           a.bytes == b.bytes && a.versionLength == b.versionLength;
}

std::string name(Id id)
{
    return std::string(contract::function(id).name);
}

// What went wrong with one function among callers at once, its first fault
// in words.
struct Tally
{
    int calls = 0;
    int mismatches = 0;
    int failures = 0;
    std::string first;
};

// The calls of one function, one caller after another, against the answers
// made alone.  Thread-safe: every caller reports here.
class Race
{
public:
    // inFlight: a slot for each caller, the index of the call it is in;
    // in shared memory when the callers are processes.
    Race(const std::vector<ReadOnlyCall> &calls, const std::vector<Answer> &alone,
         std::atomic<int> *inFlight, int callers)
        : calls_(calls)
        , alone_(alone)
        , inFlight_(inFlight)
        , callers_(callers)
        , tallies_(calls.size())
    {
        for (int caller = 0; caller < callers; ++caller)
            inFlight[caller].store(kIdle);
    }

    // Caller `caller` makes the rounds through driver, each starting at
    // another function so that every pair of functions meets.
    void run(Driver &driver, int caller, Clock::time_point until)
    {
        std::atomic<int> &slot = inFlight_[caller];
        for (int round = 0; round < kMinimumRounds || Clock::now() < until; ++round)
            for (std::size_t step = 0; step < calls_.size(); ++step) {
                const std::size_t at = (step + static_cast<std::size_t>(caller)) % calls_.size();
                std::set<Id> raced = othersInFlight(caller);
                slot.store(static_cast<int>(at));
                const Answer answer = calls_[at].call(driver);
                slot.store(kIdle);
                const std::set<Id> after = othersInFlight(caller);
                raced.insert(after.begin(), after.end());
                note(at, answer, caller, round, raced);
            }
    }

    const std::vector<Tally> &tallies() const { return tallies_; }

private:
    std::set<Id> othersInFlight(int caller) const
    {
        std::set<Id> running;
        for (int other = 0; other < callers_; ++other) {
            const int at = inFlight_[other].load();
            if (other != caller && at != kIdle)
                running.insert(calls_[static_cast<std::size_t>(at)].id);
        }
        return running;
    }

    void note(std::size_t at, const Answer &answer, int caller, int round,
              const std::set<Id> &raced)
    {
        const bool same = sameAnswer(answer, alone_[at]);
        const std::lock_guard<std::mutex> lock(mutex_);
        Tally &tally = tallies_[at];
        ++tally.calls;
        if (same)
            return;
        ++(answer.succeeded ? tally.mismatches : tally.failures);
        if (!tally.first.empty())
            return;
        std::string others;
        for (const Id id : raced)
            others += (others.empty() ? "" : ", ") + name(id);
        tally.first =
            "in caller " + std::to_string(caller + 1) + ", round " + std::to_string(round + 1) +
            ", it answered " + answer.describe() + " where alone it answered " +
            alone_[at].describe() + ", while " +
            (others.empty() ? std::string("no other call was in flight at its start or end")
                            : others + " ran in another caller");
    }

    const std::vector<ReadOnlyCall> &calls_;
    const std::vector<Answer> &alone_;
    std::atomic<int> *inFlight_;
    int callers_;
    std::mutex mutex_;
    std::vector<Tally> tallies_;
};

// The faults of a race, one a function, and the race's numbers.
void judge(const std::string &callers, const std::vector<ReadOnlyCall> &calls,
           const std::vector<Tally> &tallies, std::vector<std::string> &faults,
           std::optional<Id> &faulty, bool &onlyFailures, nlohmann::json &measurements)
{
    nlohmann::json functions = nlohmann::json::object();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const Tally &tally = tallies[i];
        functions[name(calls[i].id)] = {
            {"calls", tally.calls}, {"mismatches", tally.mismatches}, {"failures", tally.failures}};
        if (tally.mismatches + tally.failures == 0)
            continue;
        faults.push_back(name(calls[i].id) + " from " + callers + ": " +
                         std::to_string(tally.mismatches) + " other answers and " +
                         std::to_string(tally.failures) + " failures in " +
                         std::to_string(tally.calls) + " calls; first " + tally.first);
        onlyFailures = onlyFailures && tally.mismatches == 0;
        if (!faulty)
            faulty = calls[i].id;
    }
    measurements[callers] = functions;
}

// The two-process race's second process: a fork of this one, with a driver
// and a channel of its own, whose tallies come back through a pipe and
// whose call in progress stays readable in shared memory if it dies.
struct ProcessesShare
{
    SharedState secondState;
    std::atomic<int> inFlight[2];
};

struct SecondProcess
{
    pid_t pid = -1;
    int results = -1;
    SharedState *shared = nullptr;
};

SecondProcess startSecondProcess(const Driver &driver, Race &race, SharedState &shared,
                                 std::chrono::milliseconds time, int &ready)
{
    SecondProcess second;
    second.shared = &shared;
    int results[2];
    int started[2];
    if (::pipe(results) != 0 || ::pipe(started) != 0)
        throw std::runtime_error(std::string("no second process: ") + std::strerror(errno));
    second.pid = ::fork();
    if (second.pid < 0)
        throw std::runtime_error(std::string("no second process: ") + std::strerror(errno));
    if (second.pid == 0) {
        ::close(results[0]);
        ::close(started[0]);
        // Its answers' contract faults are the first process's to report.
        Channel quiet(::open("/dev/null", O_WRONLY), *second.shared, 0);
        const std::unique_ptr<Driver> own = driver.twin(quiet);
        const char go = 1;
        if (::write(started[1], &go, 1) != 1)
            _exit(1);
        race.run(*own, 1, Clock::now() + time);
        nlohmann::json tallies = nlohmann::json::array();
        for (const Tally &tally : race.tallies())
            tallies.push_back({tally.calls, tally.mismatches, tally.failures, tally.first});
        const std::string text =
            tallies.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        for (std::size_t written = 0; written < text.size();) {
            const ssize_t now = ::write(results[1], text.data() + written, text.size() - written);
            if (now <= 0)
                _exit(1);
            written += static_cast<std::size_t>(now);
        }
        _exit(0);
    }
    ::close(results[1]);
    ::close(started[1]);
    second.results = results[0];
    ready = started[0];
    return second;
}

std::string readAll(int descriptor)
{
    std::string text;
    char chunk[4096];
    for (ssize_t got; (got = ::read(descriptor, chunk, sizeof chunk)) != 0;)
        if (got > 0)
            text.append(chunk, static_cast<std::size_t>(got));
        else if (errno != EINTR)
            break;
    return text;
}

// Folds the second process's tallies into the first's, or says how it
// ended and in which call (inCall).
std::string finishSecondProcess(const SecondProcess &second, std::vector<Tally> &tallies,
                                std::optional<Id> &inCall)
{
    const std::string text = readAll(second.results);
    ::close(second.results);
    int status = 0;
    while (::waitpid(second.pid, &status, 0) < 0 && errno == EINTR) {
    }
    const int active = second.shared->callAtEnd();
    if (active >= 0)
        inCall = static_cast<Id>(active);
    const std::string in = inCall ? " in " + name(*inCall) : std::string(" outside a call");
    if (WIFSIGNALED(status))
        return "the second process died of signal " + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")" + in;
    if (WEXITSTATUS(status) != 0)
        return "the second process ended with status " + std::to_string(WEXITSTATUS(status)) + in;
    const nlohmann::json theirs = nlohmann::json::parse(text, nullptr, false);
    if (!theirs.is_array() || theirs.size() != tallies.size())
        return "the second process's tallies are unreadable";
    for (std::size_t i = 0; i < tallies.size(); ++i) {
        tallies[i].calls += theirs[i][0].get<int>();
        tallies[i].mismatches += theirs[i][1].get<int>();
        tallies[i].failures += theirs[i][2].get<int>();
        if (tallies[i].first.empty())
            tallies[i].first = theirs[i][3].get<std::string>();
    }
    return {};
}

void threads(Context &context)
{
    const int threadCount = context.options.threads;
    std::string readerLeftOut;
    std::vector<ReadOnlyCall> calls = readOnlyCalls(context, readerLeftOut);
    std::vector<std::string> faults;
    std::optional<Id> faulty;
    std::optional<int> failedStatus;
    bool onlyFailures = true;
    // The answers alone; a function that fails alone is named, and it and
    // one that cannot be called are left out of the races.
    std::string leftOut = readerLeftOut;
    std::vector<Answer> alone;
    std::vector<ReadOnlyCall> raced;
    for (ReadOnlyCall &call : calls) {
        try {
            Answer answer = call.call(context.driver);
            if (!answer.succeeded) {
                faults.push_back(name(call.id) + " failed alone, with " + answer.describe());
                if (!faulty) {
                    faulty = call.id;
                    failedStatus = answer.status;
                }
                continue;
            }
            alone.push_back(std::move(answer));
            raced.push_back(std::move(call));
        } catch (const std::runtime_error &unusable) {
            // Already a failure of the check it broke.
            leftOut += "; left out: " + std::string(unusable.what());
        }
    }

    nlohmann::json measurements = {{"threads", threadCount}};
    const std::string threadsName = std::to_string(threadCount) + " threads";
    {
        std::vector<std::atomic<int>> inFlight(static_cast<std::size_t>(threadCount));
        Race race(raced, alone, inFlight.data(), threadCount);
        std::vector<std::unique_ptr<Driver>> drivers;
        for (int i = 0; i < threadCount; ++i)
            drivers.push_back(context.driver.twin(context.channel()));
        std::atomic<int> waiting{threadCount};
        std::vector<std::thread> callers;
        for (int i = 0; i < threadCount; ++i)
            callers.emplace_back([&, i] {
                // All start together, so that the first calls race too.
                waiting.fetch_sub(1);
                while (waiting.load() > 0)
                    std::this_thread::yield();
                race.run(*drivers[static_cast<std::size_t>(i)], i, Clock::now() + kRaceTime);
            });
        for (std::thread &caller : callers)
            caller.join();
        judge(threadsName, raced, race.tallies(), faults, faulty, onlyFailures, measurements);
    }
    {
        void *page = ::mmap(nullptr, sizeof(ProcessesShare), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED)
            throw std::runtime_error(std::string("no second process: ") + std::strerror(errno));
        auto *share = new (page) ProcessesShare;
        Race race(raced, alone, share->inFlight, 2);
        int ready = -1;
        const SecondProcess second =
            startSecondProcess(context.driver, race, share->secondState, kRaceTime, ready);
        char go = 0;
        const bool started = ::read(ready, &go, 1) == 1;
        ::close(ready);
        if (started)
            race.run(context.driver, 0, Clock::now() + kRaceTime);
        std::vector<Tally> tallies = race.tallies();
        std::optional<Id> endedIn;
        const std::string ended = finishSecondProcess(second, tallies, endedIn);
        if (!ended.empty()) {
            faults.push_back(ended);
            onlyFailures = false;
            if (!faulty)
                faulty = endedIn;
        }
        judge("two processes", raced, tallies, faults, faulty, onlyFailures, measurements);
        share->~ProcessesShare();
        ::munmap(page, sizeof(ProcessesShare));
    }

    std::string names;
    for (const ReadOnlyCall &call : raced)
        names += (names.empty() ? "" : ", ") + name(call.id);
    const std::string summary = names + " from " + threadsName + " and from two processes, " +
                                "each answer as alone" + leftOut;
    if (faults.empty()) {
        context.report({}, Outcome::Pass, summary, measurements);
        return;
    }
    context.report({}, Outcome::Fail, joined(faults), measurements,
                   onlyFailures ? kind::kWrongStatus : kind::kWrongAnswer, faulty,
                   onlyFailures ? failedStatus : std::nullopt);
}

} // namespace

std::vector<Check> threadChecks()
{
    return {
        {.group = "timing", .name = "threads", .work = threads, .needs = Permission::Threads},
    };
}

} // namespace sscard::check::work
