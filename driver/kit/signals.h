// The signals a driver's fault or the end of a session raises, as the tools'
// signal handlers name them: nothing here allocates or locks, so a handler
// may call it.
#pragma once

#include <csignal>

namespace sscard::kit {

// The signals by which a driver's own fault ends the process.
inline constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

bool isFatalSignal(int signal);

// "SIGSEGV" for a fatal signal, for SIGTERM, SIGINT and SIGHUP, which end a
// session from outside, and for the others that end a process by default
// (SIGKILL, SIGPIPE, SIGUSR1 ...); "a signal" for any other.
// Async-signal-safe.
const char *signalName(int signal);

} // namespace sscard::kit
