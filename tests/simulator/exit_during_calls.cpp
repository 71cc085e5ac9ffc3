// A program that exits while other threads are inside driver calls: 30
// runs, each of 16 threads calling the simulator (the card, the chains'
// random challenges, the encryption machine's ciphers, the reader, the
// trace) while main calls exit(0).  Every run must end by that exit, with
// status 0: no crash in clean-up at exit, no hang.
#include "SSCardDriver.h"
#include "simulator/simulatorenvironment.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRuns = 30;
constexpr int kThreads = 16;
constexpr const char kHsm1Data[] = "0123456789ABCDEF";

std::atomic<int> calling{0};

[[noreturn]] void callForEver()
{
    char out[SSCARD_OUT_SIZE];
    char info[SSCARD_INFO_SIZE];
    bool counted = false;
    for (;;) {
        iReadCardBas(3, out);
        iReadCardBas_HSM_Step1(3, out);
        iReadCardBas_HSM_Step1tostep2(kHsm1Data, out);
        char device[SSCARD_DEVICE_NAME_SIZE] = "AUTO";
        const int handle = ICC_Reader_Open(device);
        ICC_Reader_GetDevID(handle, info);
        ICC_Reader_Close(handle);
        if (!counted) {
            counted = true;
            ++calling;
        }
    }
}

// One run: exits 0 unless something at exit crashes or the calls never start.
[[noreturn]] void run()
{
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(callForEver);
    for (auto &thread : threads)
        thread.detach();
    while (calling < kThreads)
        std::this_thread::yield();
    std::exit(0);
}

} // namespace

int main()
{
    char folder[] = "/tmp/exit_during_calls.XXXXXX";
    if (::mkdtemp(folder) == nullptr)
        return 2;
    const std::string trace = std::string(folder) + "/trace.log";
    ::setenv(sim::kTraceVariable, trace.c_str(), 1);
    ::unsetenv(sim::kCardVariable);
    ::unsetenv(sim::kFaultsVariable);
    int failed = 0;
    for (int i = 0; i < kRuns; ++i) {
        const pid_t child = ::fork();
        if (child < 0)
            return 2;
        if (child == 0)
            run();
        int status = 0;
        if (::waitpid(child, &status, 0) != child)
            return 2;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failed;
            if (WIFSIGNALED(status))
                std::printf("run %d: killed by signal %d\n", i + 1, WTERMSIG(status));
            else
                std::printf("run %d: exit status %d\n", i + 1, WEXITSTATUS(status));
        }
    }
    ::unlink(trace.c_str());
    ::rmdir(folder);
    std::printf("%d of %d runs ended otherwise than by their exit(0)\n", failed, kRuns);
    return failed == 0 ? 0 : 1;
}
