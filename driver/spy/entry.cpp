// The spy's entry points, one definition per row of the contract, each
// handing its call to forward(), or to the driver's host process; and _exit
// and _Exit, which a program that ends without exit() calls (a forked child,
// as sscard-check's are) and which the spy, loaded before the C library,
// answers first: the summary is written, then the process ends as the C
// library would end it.
#include "forward.h"
#include "hostcall.h"
#include "spyenvironment.h"

#include <cstdlib>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#define SSCARD_CONTRACT_ENTRY_BODY(fn, ...)                                                        \
    (sscard::spy::isolated() ? sscard::spy::forwardIsolated<sscard::contract::Id::fn>(__VA_ARGS__) \
                             : sscard::spy::forward<sscard::contract::Id::fn>(__VA_ARGS__))
SSCARD_CONTRACT_ENTRY_POINTS
#undef SSCARD_CONTRACT_ENTRY_BODY

namespace {

// The link sscard-spy made for a program that asks for the driver under
// another name: once the spy is loaded through it, it is not needed.
__attribute__((constructor)) void removeAlias()
{
    const char *alias = std::getenv(sscard::spy::kAliasVariable);
    if (alias == nullptr || *alias == '\0')
        return;
    const std::string link = alias;
    ::unlink(link.c_str());
    ::rmdir(link.substr(0, link.rfind('/')).c_str());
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
