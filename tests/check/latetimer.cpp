// A libSSCardDriver.so whose ICC_Reader_Libinfo answers at once but leaves
// an interval timer behind: 20 ms later its SIGALRM, left to its default
// action, ends the process.  No thread or process of the driver's is left.
#include <cstring>
#include <sys/time.h>

extern "C" __attribute__((visibility("default"))) int ICC_Reader_Libinfo(char *info)
{
    const itimerval once{{0, 0}, {0, 20 * 1000}};
    setitimer(ITIMER_REAL, &once, nullptr);
    std::strcpy(info, "late timer");
    return 0;
}
