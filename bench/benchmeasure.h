// What the benches share: a median, and a cost measured as the difference of
// two contenders' medians, their calls interleaved in one run so that the
// machine's load at the moment weighs on both alike.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

inline double median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// A driver library of its own (RTLD_LOCAL: the simulator and the spy in front
// of it each keep their symbols); a bench without it cannot run.
inline void *openLibraryOrExit(const char *path)
{
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::exit(1);
    }
    return handle;
}

struct Medians
{
    double baselineMicroseconds;
    double contenderMicroseconds;
};

// Each of rounds runs baseline then contender, both returning the
// nanoseconds of the call they timed.
template <typename Baseline, typename Contender>
Medians interleavedMedians(int rounds, Baseline baseline, Contender contender)
{
    std::vector<double> baselineTimes;
    std::vector<double> contenderTimes;
    for (int round = 0; round < rounds; ++round) {
        baselineTimes.push_back(baseline());
        contenderTimes.push_back(contender());
    }
    return {median(baselineTimes) / 1000, median(contenderTimes) / 1000};
}
