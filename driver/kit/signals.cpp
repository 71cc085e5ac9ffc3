/*
 * Answers two independent questions about a signal number, whether it is in kFatalSignals and what
 * it is called, by a linear search and a switch that keep no state between calls.
 */
#include "signals.h"

#include <algorithm>
#include <iterator>

namespace sscard::kit {

bool isFatalSignal(int signal)
{
    // SIGTERM is absent from the array, so the search reaches the end and gives false. A signal
    // added there also needs a case in signalName().
    return std::find(std::begin(kFatalSignals), std::end(kFatalSignals), signal) !=
           std::end(kFatalSignals);
}

// A table of our own in place of sigabbrev_np(), which is not documented as
// async-signal-safe.
const char *signalName(int signal)
{
    // Each result is a string literal, valid for the whole run and never to be freed.
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    case SIGTRAP:
        return "SIGTRAP";
    case SIGSYS:
        return "SIGSYS";
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    case SIGKILL:
        return "SIGKILL";
    case SIGQUIT:
        return "SIGQUIT";
    case SIGPIPE:
        return "SIGPIPE";
    case SIGALRM:
        return "SIGALRM";
    case SIGUSR1:
        return "SIGUSR1";
    case SIGUSR2:
        return "SIGUSR2";
    case SIGXCPU:
        return "SIGXCPU";
    case SIGXFSZ:
        return "SIGXFSZ";
    // Also catches 0 and SIGCHLD, so the result is never null.
    default:
        return "a signal";
    }
}

} // namespace sscard::kit
