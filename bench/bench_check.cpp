// How long sscard-check takes on the simulator, whole and by group, against
// a run of the symbols group alone (the library file read and hashed, the
// library loaded in two children): the ratio is what the checks cost beyond
// that.  The default run may take at most kMostDefaultRatio times the
// symbols-only run; past it the bench fails.

#include "benchmeasure.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char **environ;

namespace {

constexpr double kMostDefaultRatio = 3.0;

// Wall time of one run of the checker with the given groups (every group
// when empty, as a run without --only) and options, its output discarded.
double runMilliseconds(const std::string &groups, const std::vector<std::string> &options = {})
{
    std::vector<std::string> arguments = {SSCARD_CHECK_PROGRAM, "--library", SSCARD_SIMULATOR};
    if (!groups.empty())
        arguments.insert(arguments.end(), {"--only", groups});
    arguments.insert(arguments.end(), options.begin(), options.end());
    const auto start = std::chrono::steady_clock::now();
    const int status = runQuietly(arguments);
    const auto end = std::chrono::steady_clock::now();
    // A checker that failed to run would make any ratio meaningless.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        std::fprintf(stderr, "sscard-check --only %s ended with status %d\n", groups.c_str(),
                     status);
        std::exit(2);
    }
    return std::chrono::duration<double, std::milli>(end - start).count();
}

} // namespace

int main()
{
    constexpr int kRounds = 9;
    const std::string every = "symbols,answers,reader,direct,chains,changes,timing";
    // The default run and the symbols-only run by turns, so that the
    // machine's load weighs on both alike.
    std::vector<double> baseline;
    std::vector<double> defaults;
    for (int round = 0; round < kRounds; ++round) {
        baseline.push_back(runMilliseconds("symbols"));
        defaults.push_back(runMilliseconds(""));
    }
    const double loadOnly = median(baseline);
    const double defaultRun = median(defaults);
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
    const double ratio = defaultRun / loadOnly;
    std::printf("%-10s %12.1f %10.1f\n", "default", defaultRun, ratio);
    if (ratio > kMostDefaultRatio) {
        std::printf("FAIL: the default run takes %.2f times the symbols-only run, over %.0f\n",
                    ratio, kMostDefaultRatio);
        return 1;
    }
    std::printf("the default run takes %.2f times the symbols-only run, at most %.0f\n", ratio,
                kMostDefaultRatio);
    return 0;
}
