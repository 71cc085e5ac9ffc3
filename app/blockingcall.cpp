#include "blockingcall.h"

#include "drivercontract.h"

#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QX11Info>

#include <xcb/xcb.h>

namespace {

int openSpans = 0;

bool isUserInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
        return true;
    default:
        return false;
    }
}

// Swallows, application-wide, every input event sent while it lives; the
// window system's own events (expose, resize, close, pointer motion) pass.
class InputDiscarder : public QObject
{
public:
    InputDiscarder() { QCoreApplication::instance()->installEventFilter(this); }

protected:
    bool eventFilter(QObject *, QEvent *event) override { return isUserInput(event->type()); }
};

// Sends what the window asked of the X server so far, without waiting for
// it: the busy pointer then shows while the call runs, as the server takes
// the request at once. Without X it is on the screen already.
void flushToX()
{
    if (QX11Info::isPlatformX11())
        xcb_flush(QX11Info::connection());
}

struct NamedFunction
{
    void (*address)();
    const char *name;
};

#define SSCARD_NAMED_FUNCTION(fn, shape, returns, effect, parameters)                              \
    {reinterpret_cast<void (*)()>(&::fn), #fn},
const NamedFunction kDriverFunctions[] = {SSCARD_CONTRACT_FUNCTIONS(SSCARD_NAMED_FUNCTION)};
#undef SSCARD_NAMED_FUNCTION

} // namespace

const char *driverFunctionName(void (*function)())
{
    for (const NamedFunction &named : kDriverFunctions) {
        if (named.address == function)
            return named.name;
    }
    return "a function that is not the driver's";
}

BusySpan::BusySpan()
{
    if (openSpans++ > 0)
        return;
    QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    // The event loop does not run again before the driver answers, so the
    // busy pointer's request must leave before the call starts.
    flushToX();
}

BusySpan::~BusySpan()
{
    if (--openSpans > 0)
        return;
    {
        const InputDiscarder discarder;
        // One round trip: the server answers it after every event it
        // generated before, so that all the input made during the call is in
        // Qt's queue. Delivers all that, the input to the discarder, the rest
        // (repaints, a resize, a close) as usual; no input handler runs, so no
        // driver call starts in here.
        QGuiApplication::sync();
    }
    QGuiApplication::restoreOverrideCursor();
}
