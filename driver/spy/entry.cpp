// The spy's entry points, one definition per row of the contract, each
// handing its call to forward(), or to the driver's host process; and _exit
// and _Exit, which a program that ends without exit() calls (a forked child,
// as sscard-check's are) and which the spy, loaded before the C library,
// answers first: the summary is written, then the process ends as the C
// library would end it.
#include "forward.h"
#include "hostcall.h"
#include "spyenvironment.h"
#include "target.h"

#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#define SSCARD_CONTRACT_ENTRY_BODY(fn, ...)                                                        \
    (sscard::spy::isolated() ? sscard::spy::forwardIsolated<sscard::contract::Id::fn>(__VA_ARGS__) \
                             : sscard::spy::forward<sscard::contract::Id::fn>(__VA_ARGS__))
SSCARD_CONTRACT_ENTRY_POINTS
#undef SSCARD_CONTRACT_ENTRY_BODY

namespace {

// LD_LIBRARY_PATH without folder: the program's children, and the
// driver's host process, search no folder that is gone and that another
// user could make again.
void leaveLibraryPath(const std::string &folder)
{
    const char *libraryPath = std::getenv("LD_LIBRARY_PATH");
    if (libraryPath == nullptr)
        return;
    std::string kept;
    bool first = true;
    std::istringstream folders(libraryPath);
    std::string entry;
    while (std::getline(folders, entry, ':')) {
        if (entry == folder)
            continue;
        kept += (first ? "" : ":") + entry;
        first = false;
    }
    if (first)
        ::unsetenv("LD_LIBRARY_PATH");
    else
        ::setenv("LD_LIBRARY_PATH", kept.c_str(), 1);
}

// The link sscard-spy made for a program that asks for the driver under
// another name: once the spy is loaded through it, it is not needed.  The
// spy's own file is found first, while the link still leads to it.
__attribute__((constructor)) void removeAlias()
{
    sscard::spy::spyFile();
    const char *alias = std::getenv(sscard::spy::kAliasVariable);
    if (alias == nullptr || *alias == '\0')
        return;
    const std::string link = alias;
    const std::string folder = link.substr(0, link.rfind('/'));
    ::unlink(link.c_str());
    ::rmdir(folder.c_str());
    leaveLibraryPath(folder);
    ::unsetenv(sscard::spy::kAliasVariable);
}

[[noreturn]] void endProcess(int status)
{
    sscard::spy::Recorder::endIfStarted("the process ended with _exit");
    for (;;)
        ::syscall(SYS_exit_group, status);
}

} // namespace

extern "C" SSCARD_API void _exit(int status)
{
    endProcess(status);
}

extern "C" SSCARD_API void _Exit(int status)
{
    endProcess(status);
}
