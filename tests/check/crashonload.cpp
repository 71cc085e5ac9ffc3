// A libSSCardDriver.so whose initialiser crashes: it cannot be loaded at all.
#include <csignal>

namespace {

__attribute__((constructor)) void crashWhileLoading()
{
    std::raise(SIGSEGV);
}

} // namespace
