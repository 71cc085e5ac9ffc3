// What the benches share: a median, and a cost measured as the difference of
// two contenders' medians, their calls interleaved in one run so that the
// machine's load at the moment weighs on both alike.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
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

// Runs a program to its end with its standard output discarded; the wait
// status, or -1 when it could not be started.
inline int runQuietly(std::vector<std::string> arguments)
{
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    int status = -1;
    if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
        waitpid(child, &status, 0) != child)
        status = -1;
    posix_spawn_file_actions_destroy(&actions);
    return status;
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
