#ifndef BLOCKINGCALL_H
#define BLOCKINGCALL_H

// The span of a driver call, which blocks the GUI thread until the driver
// answers. While it lasts the pointer shows busy over the window. When it
// ends, the input that the operator made meanwhile, which the window could
// not take in, is taken in and discarded: replayed, it would hit whatever
// button lay under it then, and a second click on a debit would debit the
// card twice. Spans inside a span count as the outer one.
//
// Needs a QGuiApplication; GUI thread only.
class BlockingCall
{
public:
    BlockingCall();
    ~BlockingCall();

    BlockingCall(const BlockingCall &) = delete;
    BlockingCall &operator=(const BlockingCall &) = delete;
};

// Runs driverCall inside one BlockingCall and returns what it returns.
template <typename DriverCallable> decltype(auto) blockingCall(DriverCallable &&driverCall)
{
    const BlockingCall span;
    return driverCall();
}

#endif // BLOCKINGCALL_H
