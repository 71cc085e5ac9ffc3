#ifndef BLOCKINGCALL_H
#define BLOCKINGCALL_H

#include "callwatch.h"

#include <utility>

// The busy span of a driver call, which blocks the GUI thread until the
// driver answers. While it lasts the pointer shows busy over the window.
// When it ends, the input that the operator made meanwhile, which the window
// could not take in, is taken in and discarded: replayed, it would hit
// whatever button lay under it then, and a second click on a debit would
// debit the card twice. Spans inside a span count as the outer one.
//
// Needs a QGuiApplication; GUI thread only.
class BusySpan
{
public:
    BusySpan();
    ~BusySpan();

    BusySpan(const BusySpan &) = delete;
    BusySpan &operator=(const BusySpan &) = delete;
};

// The name of a driver function, as the driver's interface declares it.
const char *driverFunctionName(void (*function)());
template <typename Function> const char *driverFunctionName(Function *function)
{
    return driverFunctionName(reinterpret_cast<void (*)()>(function));
}

// Calls one driver function with the arguments given, inside one
// BusySpan, and returns what it returns. Every driver call of the window
// goes through here, so that a crash or a hang names its function.
template <typename Function, typename... Arguments>
int blockingCall(Function *function, Arguments &&...arguments)
{
    const BusySpan span;
    const CallWatch::InFlight running(driverFunctionName(function));
    return function(std::forward<Arguments>(arguments)...);
}

#endif // BLOCKINGCALL_H
