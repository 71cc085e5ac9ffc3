// Runs one "driver call" and meets, inside it, what the arguments say:
//   callwatch_program <function or -> raise <signal number>
//   callwatch_program <function or -> fault      (a write to a page it may not touch)
//   callwatch_program <function or -> sleep <milliseconds>
// "-" runs no call at all. The watch reports a call after 1 s and every
// second after that.
#include "callwatch.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

int main(int argc, char *argv[])
{
    if (argc < 3)
        return 2;
    // The crashes are meant: no core files of them.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    CallWatch::install({std::chrono::seconds(1), std::chrono::seconds(1)});

    std::unique_ptr<CallWatch::InFlight> running;
    if (std::strcmp(argv[1], "-") != 0)
        running = std::make_unique<CallWatch::InFlight>(argv[1]);
    const char *what = argv[2];
    if (std::strcmp(what, "raise") == 0 && argc > 3) {
        std::raise(std::atoi(argv[3]));
    } else if (std::strcmp(what, "fault") == 0) {
        void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        static_cast<volatile char *>(page)[0] = 1;
    } else if (std::strcmp(what, "sleep") == 0 && argc > 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
    } else {
        return 2;
    }
    return 0;
}
