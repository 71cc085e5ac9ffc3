// What isolation adds to a driver call: the same simulator function called
// directly and through the spy with its driver in a host process
// (SSCARD_SPY_ISOLATE=1, as sscard-spy --isolate runs it), interleaved, in
// one run.  An isolated call's cost is the difference of the medians: the
// spy's own work, the request and the answer across the socket and the two
// switches between the processes.  Goal: at most 50 us a call.
#include "SSCardDriver.h"
#include "benchmeasure.h"
#include "simulator/simulatorenvironment.h"
#include "spyenvironment.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr double kGoalMicroseconds = 50;

void *symbol(void *library, const char *name)
{
    void *function = dlsym(library, name);
    if (function == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::exit(1);
    }
    return function;
}

template <typename Call> double nanoseconds(Call call)
{
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
        .count();
}

struct Case
{
    const char *name;
    int rounds;
    // Calls the function once; false when it did not succeed.
    bool (*call)(void *function);
};

} // namespace

int main()
{
    char logPath[] = "/tmp/bench_isolate-XXXXXX";
    const int logFd = mkstemp(logPath);
    if (logFd < 0)
        return 1;
    close(logFd);
    setenv(sscard::spy::kTargetVariable, SIMULATOR, 1);
    setenv(sscard::spy::kLogVariable, logPath, 1);
    setenv(sscard::spy::kIsolateVariable, "1", 1);
    unsetenv(sscard::spy::kCallTimeoutVariable);
    unsetenv(sscard::spy::kFormatVariable);
    unsetenv(sim::kTraceVariable);

    void *direct = openLibraryOrExit(SIMULATOR);
    void *spy = openLibraryOrExit(SPY);

    static const Case cases[] = {
        {"ICC_Reader_GetStatus", 20000,
         [](void *function) {
             return reinterpret_cast<int (*)(int64_t, uint8_t)>(function)(1, 1) <= 0;
         }},
        {"ICC_Reader_Libinfo", 20000,
         [](void *function) {
             char info[SSCARD_INFO_SIZE] = {};
             return reinterpret_cast<int (*)(char *)>(function)(info) == 0;
         }},
        {"iReadCardBas", 2000,
         [](void *function) {
             std::vector<char> out(SSCARD_OUT_SIZE, '\0');
             return reinterpret_cast<int (*)(int, char *)>(function)(3, out.data()) == 0;
         }},
    };

    std::printf("goal: an isolated call costs at most %.0f us over a direct call (median)\n",
                kGoalMicroseconds);
    std::printf("%-22s %12s %12s %12s %8s\n", "function", "direct us", "isolated us", "cost us",
                "ratio");
    bool withinGoal = true;
    for (const Case &benchCase : cases) {
        void *directFunction = symbol(direct, benchCase.name);
        void *spyFunction = symbol(spy, benchCase.name);
        // The host starts on the first call; that is not what a call costs.
        if (!benchCase.call(spyFunction) || !benchCase.call(directFunction)) {
            std::fprintf(stderr, "%s fails; see %s\n", benchCase.name, logPath);
            return 1;
        }
        const Medians medians = interleavedMedians(
            benchCase.rounds, [&] { return nanoseconds([&] { benchCase.call(directFunction); }); },
            [&] { return nanoseconds([&] { benchCase.call(spyFunction); }); });
        const double directMedian = medians.baselineMicroseconds;
        const double isolatedMedian = medians.contenderMicroseconds;
        const double cost = isolatedMedian - directMedian;
        withinGoal = withinGoal && cost <= kGoalMicroseconds;
        std::printf("%-22s %12.2f %12.2f %12.2f %8.2f\n", benchCase.name, directMedian,
                    isolatedMedian, cost, isolatedMedian / directMedian);
    }
    std::printf("isolated call cost %s %.0f us (median)\n", withinGoal ? "within" : "NOT within",
                kGoalMicroseconds);
    unlink(logPath);
    return withinGoal ? 0 : 1;
}
