// What the spy adds to a driver call: the same simulator function called
// directly and through the spy (recording into a file), interleaved, in one
// run. The spy's cost is the difference of the medians; it should stay under
// 20 us, well below any call that reaches a card.
#include "SSCardDriver.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void *open(const char *path)
{
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::exit(1);
    }
    return handle;
}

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

double median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

struct Case
{
    const char *name;
    int rounds;
    // Calls the function once.
    void (*call)(void *function);
};

} // namespace

int main()
{
    char logPath[] = "/tmp/bench_spy-XXXXXX";
    const int logFd = mkstemp(logPath);
    if (logFd < 0)
        return 1;
    close(logFd);
    setenv("SSCARD_SPY_TARGET", SIMULATOR, 1);
    setenv("SSCARD_SPY_LOG", logPath, 1);
    unsetenv("SSCARD_SPY_FORMAT");
    unsetenv("SSCARD_SIM_TRACE");

    void *direct = open(SIMULATOR);
    void *spy = open(SPY);

    static const Case cases[] = {
        {"ICC_Reader_GetStatus", 20000,
         [](void *function) { reinterpret_cast<int (*)(int64_t, uint8_t)>(function)(1, 1); }},
        {"ICC_Reader_Libinfo", 20000,
         [](void *function) {
             char info[SSCARD_INFO_SIZE] = {};
             reinterpret_cast<int (*)(char *)>(function)(info);
         }},
        {"iReadCardBas", 2000,
         [](void *function) {
             std::vector<char> out(SSCARD_OUT_SIZE, '\0');
             reinterpret_cast<int (*)(int, char *)>(function)(3, out.data());
         }},
    };

    std::printf("%-22s %12s %12s %12s %8s\n", "function", "direct us", "spy us", "spy cost us",
                "ratio");
    bool withinGoal = true;
    for (const Case &benchCase : cases) {
        void *directFunction = symbol(direct, benchCase.name);
        void *spyFunction = symbol(spy, benchCase.name);
        std::vector<double> directTimes;
        std::vector<double> spyTimes;
        for (int round = 0; round < benchCase.rounds; ++round) {
            directTimes.push_back(nanoseconds([&] { benchCase.call(directFunction); }));
            spyTimes.push_back(nanoseconds([&] { benchCase.call(spyFunction); }));
        }
        const double directMedian = median(directTimes) / 1000;
        const double spyMedian = median(spyTimes) / 1000;
        const double cost = spyMedian - directMedian;
        withinGoal = withinGoal && cost < 20;
        std::printf("%-22s %12.2f %12.2f %12.2f %8.2f\n", benchCase.name, directMedian, spyMedian,
                    cost, spyMedian / directMedian);
    }
    std::printf("spy cost per call %s 20 us (median)\n", withinGoal ? "under" : "NOT under");
    unlink(logPath);
    return withinGoal ? 0 : 1;
}
