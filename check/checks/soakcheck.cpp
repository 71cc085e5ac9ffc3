// A soak run (--duration): the read-only calls that need no card data
// repeated in one process until the time is up, with the process's memory,
// file descriptors and threads sampled as it goes.  What only long runs
// show: a leak too slow for --repeat, a descriptor or a thread left behind
// now and then, an error once in many thousand calls.
#include "checkwork.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace sscard::check::work {

using contract::Id;
using Clock = std::chrono::steady_clock;

namespace {

// The run's length divided by this gives the sampling interval, but never less than a second: a
// 600 s run is sampled every 30 s, a 10 s run every second rather than every half second.
constexpr int kSamples = 20;
// The latencies are taken in chunks of this many rounds, so that the
// durations kept stay within the memory reserved before the first call.
constexpr std::size_t kChunkRounds = 8192;
constexpr double kMebibyte = 1024.0 * 1024.0;

// Counts the entries of /proc/self/fd, passing over the names that start with a dot. A folder that
// cannot be opened gives -1, which goes into the sample as it is.
int openDescriptors()
{
    DIR *folder = ::opendir("/proc/self/fd");
    if (folder == nullptr)
        return -1;
    int count = 0;
    while (const dirent *entry = ::readdir(folder))
        count += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(folder);
    return count - 1; // the folder's own descriptor
}

// Takes the kernel's own count from the status file. The label "Threads:" is eight characters
// long, and std::stoi skips the white space after it; without such a line the answer is -1.
int threads()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

// The process as seen at one moment. calls and failures are running totals since the start, while
// slowestMedianMs and slowest cover only the time since the sample before.
struct Sample
{
    double seconds = 0;
    std::size_t calls = 0;
    std::size_t resident = 0;
    int descriptors = 0;
    int threads = 0;
    int failures = 0;
    // The largest median of a chunk of a function's calls since the last
    // sample.
    double slowestMedianMs = 0;
    std::string slowest;
};

// One function's running record over the whole soak. The entry is taken by value so that its call
// can be moved out of it.
struct Soaked
{
    explicit Soaked(ReadOnlyCall readOnly)
        : id(readOnly.id)
        , call(std::move(readOnly.call))
    {
    }

    Id id;
    std::function<Answer(Driver &)> call;
    std::size_t calls = 0;
    int failures = 0;
    // This and firstStatus are written at the first failed call only, so they mean something only
    // while failures is above zero.
    std::string firstFailure;
    int firstStatus = 0;
    // Doubles as the flag: once it is not empty, the rounds pass the function over and the verdict
    // gives the text as a fault.
    std::string dropped; // why it is no longer called
};

// Takes a copy because std::nth_element reorders what it works on. For an even count it gives the
// upper of the two middle values: of four durations, the third smallest.
double medianMs(std::vector<std::chrono::nanoseconds> durations)
{
    if (durations.empty())
        return 0;
    std::nth_element(durations.begin(), durations.begin() + durations.size() / 2, durations.end());
    return std::chrono::duration<double, std::milli>(durations[durations.size() / 2]).count();
}

// Whether the values after the first only rise, and end above it.
bool steadyGrowth(const std::vector<int> &values)
{
    // Two samples cannot tell a trend from a single step, so nothing is judged below three.
    if (values.size() < 3)
        return false;
    // Equal neighbours are allowed: 5, 5, 6 counts as growth, 5, 7, 6 does not, and 5, 5, 5 fails
    // at the last comparison.
    for (std::size_t i = 1; i < values.size(); ++i)
        if (values[i] < values[i - 1])
            return false;
    return values.back() > values.front();
}

std::string table(const std::vector<Sample> &samples)
{
    std::ostringstream text;
    text << "\n      seconds      calls  resident KiB  fds  threads  failures  slowest median";
    for (const Sample &s : samples) {
        // snprintf cuts a row that is too long for the buffer, so a long function name costs the
        // row its end and nothing more.
        char line[160];
        std::snprintf(line, sizeof line, "\n      %7.0f %10zu %13zu %4d %8d %9d  %.3f ms %s",
                      s.seconds, s.calls, s.resident / 1024, s.descriptors, s.threads, s.failures,
                      s.slowestMedianMs, s.slowest.c_str());
        text << line;
    }
    return text.str();
}

void soak(Context &context)
{
    const std::chrono::milliseconds duration = context.options.duration;
    Driver &driver = context.driver;
    std::string readerLeftOut;
    std::vector<Soaked> soaked;
    for (ReadOnlyCall &readOnly : readOnlyCalls(context, readerLeftOut))
        soaked.emplace_back(std::move(readOnly));

    const auto interval = std::max<Clock::duration>(duration / kSamples, std::chrono::seconds(1));
    // Growth counts from the end of the first minute, or of the first sixth
    // of a shorter run: loading, first calls and caches settle before.
    const auto settled = std::min<Clock::duration>(std::chrono::minutes(1), duration / 6);
    const std::size_t memoryLimit = context.options.memoryLimitMiB * 1024 * 1024;
    const bool progress = ::isatty(STDERR_FILENO) != 0;
    driver.reserveDurations(kChunkRounds + 1);
    // Runs parallel to soaked: for each function, the largest chunk median since the last sample.
    std::vector<double> chunkMedianMs(soaked.size(), 0);
    // Ends a chunk, either after kChunkRounds rounds or early because a sample is due. Keeping the
    // largest median lets a slow stretch show even when the chunks around it were fast. A function
    // without durations in the chunk keeps its value.
    const auto foldChunk = [&] {
        for (std::size_t i = 0; i < soaked.size(); ++i)
            if (!driver.durations(soaked[i].id).empty())
                chunkMedianMs[i] =
                    std::max(chunkMedianMs[i], medianMs(driver.durations(soaked[i].id)));
        driver.clearDurations();
    };
    std::vector<Sample> samples;
    // The index of the first sample taken once the process has settled, from which growth is
    // measured. It is an index because samples may move its elements as it grows.
    std::optional<std::size_t> settledSample;
    std::size_t calls = 0;
    int failures = 0;
    std::string runaway;
    const Clock::time_point start = Clock::now();
    Clock::time_point nextSample = start + interval;
    Clock::time_point nextProgress = start + std::chrono::seconds(1);
    // Memory, descriptors and threads are read before foldChunk, whose medians work on copies of
    // the durations. The fold has to come before the search for the slowest function, or the
    // unfinished chunk would be missing from it.
    const auto takeSample = [&](Clock::time_point now) {
        Sample sample;
        sample.seconds = std::chrono::duration<double>(now - start).count();
        sample.calls = calls;
        sample.resident = residentBytes();
        sample.descriptors = openDescriptors();
        sample.threads = threads();
        sample.failures = failures;
        foldChunk();
        for (std::size_t i = 0; i < soaked.size(); ++i) {
            if (chunkMedianMs[i] > sample.slowestMedianMs) {
                sample.slowestMedianMs = chunkMedianMs[i];
                sample.slowest = std::string(contract::function(soaked[i].id).name);
            }
            // Starts the next sample's maximum afresh.
            chunkMedianMs[i] = 0;
        }
        // Runs before push_back, so samples.size() is the index this sample is about to get. In a
        // 600 s run with short rounds, the samples at 0, 30 and 60 s make it 2.
        if (!settledSample && now - start >= settled)
            settledSample = samples.size();
        samples.push_back(sample);
    };
    // The sample at second zero guarantees that samples is never empty, which samples.back() and
    // the fallback index 0 below rely on. Its fold also clears durations left from before the
    // soak.
    takeSample(start);
    std::size_t rounds = 0;
    // The time is looked at only between rounds, so the run can go over by as much as one round.
    // now stays the time at the start of the round for everything below.
    for (Clock::time_point now = start; now - start < duration; now = Clock::now()) {
        if (++rounds % kChunkRounds == 0)
            foldChunk();
        for (Soaked &function : soaked) {
            if (!function.dropped.empty())
                continue;
            // A call that throws std::runtime_error is not counted, and its function is left out
            // for the rest of the run while the others go on.
            try {
                const Answer answer = function.call(driver);
                ++function.calls;
                ++calls;
                // The increment counts every failure; only the one that finds the count at zero is
                // described.
                if (!answer.succeeded && function.failures++ == 0) {
                    function.firstFailure = answer.describe();
                    function.firstStatus = answer.status;
                }
                failures += answer.succeeded ? 0 : 1;
            } catch (const std::runtime_error &unusable) {
                function.dropped = unusable.what();
            }
        }
        // A leak fast enough to reach the memory limit before the run ends
        // is named before it ends the process.
        if (calls % 256 == 0 && residentBytes() > memoryLimit / 2) {
            // A text here is also a flag: it holds back the closing sample and the separate memory
            // growth fault, and rules out kWrongStatus.
            runaway = "resident memory reached " + std::to_string(residentBytes() / 1024) +
                      " KiB, half the --memory-limit, after " + std::to_string(calls) + " calls";
            takeSample(now);
            break;
        }
        if (now >= nextSample) {
            takeSample(now);
            // Steps from the planned time and not from now, so that late rounds do not shift the
            // later samples.
            nextSample += interval;
        }
        if (progress && now >= nextProgress) {
            std::fprintf(stderr, "\rsscard-check: soak %.0f of %.0f s, %zu calls, %d failed ",
                         std::chrono::duration<double>(now - start).count(),
                         std::chrono::duration<double>(duration).count(), calls, failures);
            nextProgress = now + std::chrono::seconds(1);
        }
    }
    // The early end has already taken its last sample.
    if (runaway.empty())
        takeSample(Clock::now());
    if (progress)
        std::fprintf(stderr, "\n");

    nlohmann::json sampleJson = nlohmann::json::array();
    for (const Sample &s : samples)
        sampleJson.push_back({{"seconds", s.seconds},
                              {"calls", s.calls},
                              {"residentBytes", s.resident},
                              {"descriptors", s.descriptors},
                              {"threads", s.threads},
                              {"failures", s.failures},
                              {"slowestMedianMs", s.slowestMedianMs},
                              {"slowest", s.slowest}});
    nlohmann::json functions = nlohmann::json::object();
    for (const Soaked &function : soaked)
        functions[std::string(contract::function(function.id).name)] = {
            {"calls", function.calls}, {"failures", function.failures}};
    const nlohmann::json measurements = {
        {"samples", sampleJson}, {"functions", functions}, {"calls", calls}};

    std::vector<std::string> faults;
    if (!runaway.empty())
        faults.push_back(runaway);
    // Only a run cut short by runaway can lack a settled sample; growth then counts from the
    // start.
    const Sample &from = samples[settledSample.value_or(0)];
    const Sample &to = samples.back();
    const double hours = std::chrono::duration<double>(duration).count() / 3600.0;
    // One MiB for any run of up to an hour, then one for each hour asked for: three hours allow
    // 3072 KiB.
    const double bound = std::max(1.0, hours) * kMebibyte;
    // Converted before subtracting, since unsigned sizes would wrap round if memory shrank.
    const double growth = static_cast<double>(to.resident) - static_cast<double>(from.resident);
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer's quarantine and shadow memory grow with any heap.
    const bool judgeMemory = false;
#else
    const bool judgeMemory = true;
#endif
    char grew[160];
    std::snprintf(grew, sizeof grew, "resident memory grew by %.0f KiB from %.0f s to %.0f s",
                  growth / 1024, from.seconds, to.seconds);
    if (judgeMemory && runaway.empty() && growth > bound)
        faults.push_back(std::string(grew) + ", over the bound of " +
                         std::to_string(static_cast<int>(bound / 1024)) + " KiB");
    std::vector<int> descriptors;
    std::vector<int> threadCounts;
    for (std::size_t i = settledSample.value_or(0); i < samples.size(); ++i) {
        descriptors.push_back(samples[i].descriptors);
        threadCounts.push_back(samples[i].threads);
    }
    if (steadyGrowth(descriptors))
        faults.push_back("open file descriptors grew steadily from " +
                         std::to_string(descriptors.front()) + " to " +
                         std::to_string(descriptors.back()));
    if (steadyGrowth(threadCounts))
        faults.push_back("threads grew steadily from " + std::to_string(threadCounts.front()) +
                         " to " + std::to_string(threadCounts.back()));
    // The first failing function in the order of soaked, not the first to fail in time.
    std::optional<Id> failedFunction;
    std::optional<int> failedStatus;
    for (const Soaked &function : soaked) {
        const std::string name(contract::function(function.id).name);
        if (function.failures > 0) {
            faults.push_back(name + " failed " + std::to_string(function.failures) + " of " +
                             std::to_string(function.calls) + " calls, first with " +
                             function.firstFailure);
            if (!failedFunction) {
                failedFunction = function.id;
                failedStatus = function.firstStatus;
            }
        }
        if (!function.dropped.empty())
            faults.push_back(name + " not called: " + function.dropped);
    }

    const std::string summary =
        std::to_string(calls) + " calls of " + std::to_string(soaked.size()) + " functions in " +
        std::to_string(static_cast<long>(to.seconds)) + " s" + readerLeftOut;
    if (faults.empty()) {
        context.report({}, Outcome::Pass,
                       summary + ", " + grew +
                           (judgeMemory ? "" : " (not judged under AddressSanitizer)") +
                           table(samples),
                       measurements);
        return;
    }
    // Exactly one fault, and that one a function's failed calls. A second failing function, a
    // dropped one or any growth makes the verdict kWrongAnswer and names no function.
    const bool onlyFailures = failedFunction && runaway.empty() && faults.size() == 1;
    context.report({}, Outcome::Fail, joined(faults) + "; " + summary + table(samples),
                   measurements, onlyFailures ? kind::kWrongStatus : kind::kWrongAnswer,
                   onlyFailures ? failedFunction : std::nullopt, failedStatus);
}

} // namespace

std::vector<Check> soakChecks()
{
    return {
        {.group = "timing", .name = "soak", .work = soak, .needs = Permission::Duration},
    };
}

} // namespace sscard::check::work
