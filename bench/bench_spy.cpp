// What the spy adds to a driver call: each of the driver's functions called
// directly into the simulator and through the spy, interleaved, in one run,
// once with the text record and once with JSON lines (each form in a
// process of its own, since the spy reads its form once).  A call's cost is
// the difference of the medians; the goal is at most 20 us for every
// function in both forms, well below any call that reaches a card.  Exits 1
// when a function misses it.
#include "benchmeasure.h"
#include "callframe.h"
#include "drivercontract.h"
#include "parametervisit.h"
#include "simulator/simulatorenvironment.h"
#include "spyenvironment.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace contract = sscard::contract;
namespace kit = sscard::kit;

constexpr double kGoalMicroseconds = 20;
constexpr int kRounds = 600;

// The caller's side of a call: inputs and output buffers of the documented
// sizes, as the window passes them.
struct Caller
{
    std::int64_t reader = 1;
    std::vector<char> text = std::vector<char>(SSCARD_OUT_SIZE);
    std::vector<unsigned char> bytes = std::vector<unsigned char>(SSCARD_RESPONSE_SIZE);
    int length = 0;
    const unsigned char command[5] = {0x00, 0x84, 0x00, 0x00, 0x08}; // GET CHALLENGE
};

template <contract::Id id> double callNanoseconds(void *function, Caller &caller)
{
    using kit::Carried;
    const auto arguments = kit::makeArguments<id>([&](auto at) -> typename decltype(at)::type {
        using At = decltype(at);
        using Type = typename At::type;
        constexpr Carried carried = kit::carriedAs(At::kind);
        if constexpr (At::kind == contract::Kind::Handle)
            return caller.reader;
        else if constexpr (At::kind == contract::Kind::Seat)
            return 1;
        else if constexpr (carried == Carried::Value)
            return static_cast<Type>(3);
        else if constexpr (carried == Carried::Count)
            return sizeof caller.command;
        else if constexpr (carried == Carried::Text)
            return "320200|110105197703152398|";
        else if constexpr (carried == Carried::Bytes)
            return caller.command;
        else if constexpr (carried == Carried::LengthOut)
            return &caller.length;
        else if constexpr (carried == Carried::BytesOut)
            return caller.bytes.data();
        else
            return caller.text.data();
    });
    const auto entry = reinterpret_cast<contract::FunctionType_t<id> *>(function);
    const auto start = std::chrono::steady_clock::now();
    std::apply(entry, arguments);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
        .count();
}

using Measure = double (*)(void *, Caller &);

struct Row
{
    const char *name;
    Measure measure;
};

constexpr Row kRows[] = {
#define BENCH_ROW(fn, shape, returns, effect, parameters) {#fn, &callNanoseconds<contract::Id::fn>},
    SSCARD_CONTRACT_FUNCTIONS(BENCH_ROW)
#undef BENCH_ROW
};

// One form of the record: every function, direct and through the spy.
// Returns whether each stayed within the goal.
bool measureForm(const char *form)
{
    char logPath[] = "/tmp/bench_spy-XXXXXX";
    const int logFd = mkstemp(logPath);
    if (logFd < 0)
        return false;
    close(logFd);
    setenv(sscard::spy::kTargetVariable, SIMULATOR, 1);
    setenv(sscard::spy::kLogVariable, logPath, 1);
    setenv(sscard::spy::kFormatVariable, form, 1);
    unsetenv(sim::kTraceVariable);

    void *direct = openLibraryOrExit(SIMULATOR);
    void *spy = openLibraryOrExit(SPY);
    Caller caller;
    char device[SSCARD_DEVICE_NAME_SIZE] = "USB1";
    caller.reader = reinterpret_cast<int (*)(char *)>(dlsym(direct, "ICC_Reader_Open"))(device);

    std::printf("\nrecord as %s\n%-32s %10s %10s %10s\n", form, "function", "direct us", "spy us",
                "cost us");
    bool withinGoal = true;
    double worst = 0;
    for (const Row &row : kRows) {
        // Closing the reader would leave the calls after it nothing to do.
        if (std::string(row.name) == "ICC_Reader_Close")
            continue;
        void *directFunction = dlsym(direct, row.name);
        void *spyFunction = dlsym(spy, row.name);
        const Medians medians = interleavedMedians(
            kRounds, [&] { return row.measure(directFunction, caller); },
            [&] { return row.measure(spyFunction, caller); });
        const double directMedian = medians.baselineMicroseconds;
        const double spyMedian = medians.contenderMicroseconds;
        const double cost = spyMedian - directMedian;
        worst = std::max(worst, cost);
        const bool within = cost <= kGoalMicroseconds;
        withinGoal = withinGoal && within;
        std::printf("%-32s %10.2f %10.2f %10.2f%s\n", row.name, directMedian, spyMedian, cost,
                    within ? "" : "  over the goal");
    }
    std::printf("%s: the largest cost is %.2f us a call, %s the goal of at most %.0f us\n", form,
                worst, withinGoal ? "within" : "NOT within", kGoalMicroseconds);
    std::fflush(stdout);
    unlink(logPath);
    return withinGoal;
}

} // namespace

int main()
{
    bool withinGoal = true;
    for (const char *form : {"text", "jsonl"}) {
        const pid_t child = fork();
        if (child == 0)
            _exit(measureForm(form) ? 0 : 1);
        int status = 0;
        waitpid(child, &status, 0);
        withinGoal = withinGoal && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::printf("\nspy cost per call: %s\n", withinGoal
                                                 ? "every function within 20 us in both forms"
                                                 : "a function over 20 us (above)");
    return withinGoal ? 0 : 1;
}
