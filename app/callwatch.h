#ifndef CALLWATCH_H
#define CALLWATCH_H

#include <chrono>

// Names the driver call that the process dies in, or that does not come
// back, on standard error: the driver runs in the bench's own process, and a
// crash or a hang inside it otherwise leaves nothing that says which button
// did it. Neither report touches the call: a fatal signal still ends the
// process by that signal (its exit status and core dump as before), and a
// call that hangs goes on waiting.
namespace CallWatch {

struct Timing
{
    // A call still running after firstReport is reported, and again every
    // repeat after that.
    std::chrono::seconds firstReport{10};
    std::chrono::seconds repeat{60};
};

// Installs the handlers of the signals by which a driver's fault ends the
// process (the driver kit's kFatalSignals) and starts the thread that
// watches for long calls. Once a process; a second call changes nothing.
void install(Timing timing = {});

// Marks one driver call as running while it lives, for both reports. GUI
// thread; driver calls do not nest.
class InFlight
{
public:
    explicit InFlight(const char *function);
    ~InFlight();

    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;
};

} // namespace CallWatch

#endif // CALLWATCH_H
