// A libSSCardDriver.so whose ICC_Reader_Libinfo answers at once but leaves a
// child behind that, 20 ms later, writes a line into every descriptor it
// inherited (the checker's channel among them) and ends: no thread of the
// driver's own is left, only the child.
#include <cstring>
#include <ctime>
#include <unistd.h>

extern "C" __attribute__((visibility("default"))) int ICC_Reader_Libinfo(char *info)
{
    if (fork() == 0) {
        const timespec wait{0, 20 * 1000 * 1000};
        nanosleep(&wait, nullptr);
        static const char line[] = "written late by the driver's child\n";
        for (int descriptor = 3; descriptor < 256; ++descriptor)
            if (write(descriptor, line, sizeof line - 1) < 0) {
                // Most are not open.
            }
        _exit(0);
    }
    std::strcpy(info, "late writer");
    return 0;
}
