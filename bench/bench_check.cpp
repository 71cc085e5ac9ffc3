// How long sscard-check takes on the simulator, whole and by group, against
// a run that only loads the library in one child: the ratio is what the
// checks cost beyond starting one isolated child.

#include "benchmeasure.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern char **environ;

namespace {

// Wall time of one run of the checker with the given groups (and options),
// its output discarded.
double runMilliseconds(const std::string &groups, const std::vector<std::string> &options = {})
{
    std::vector<std::string> arguments = {SSCARD_CHECK_PROGRAM, "--library", SSCARD_SIMULATOR,
                                          "--only", groups};
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(child, &status, 0);
    const auto end = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    return std::chrono::duration<double, std::milli>(end - start).count();
}

} // namespace

int main()
{
    constexpr int kRounds = 9;
    const std::string every = "symbols,answers,reader,direct,chains,changes,timing";
    std::vector<double> baseline;
    for (int round = 0; round < kRounds; ++round)
        baseline.push_back(runMilliseconds("symbols"));
    const double loadOnly = median(baseline);
    std::printf("%-10s %12s %10s\n", "groups", "median ms", "ratio");
    std::printf("%-10s %12.1f %10.1f\n", "symbols", loadOnly, 1.0);
    for (const std::string &groups : {std::string("reader"), std::string("direct"),
                                      std::string("chains"), std::string("timing"), every}) {
        std::vector<double> times;
        for (int round = 0; round < kRounds; ++round)
            times.push_back(runMilliseconds(groups));
        const double time = median(times);
        std::printf("%-10s %12.1f %10.1f\n", groups == every ? "all" : groups.c_str(), time,
                    time / loadOnly);
    }
    // Everything, the card changes and the PIN pad included.
    std::vector<double> times;
    for (int round = 0; round < kRounds; ++round)
        times.push_back(runMilliseconds(every, {"--allow-changes", "--pin-pad"}));
    const double time = median(times);
    std::printf("%-10s %12.1f %10.1f\n", "+changes", time, time / loadOnly);
    return 0;
}
