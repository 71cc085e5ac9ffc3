#include "blockingcall.h"

#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QX11Info>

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

// Returns once the X server has handled every request sent before, and every
// event it generated before that is in Qt's queue: the server time stamp it
// asks for comes in an event that the server sends after all of those.
// Without X (Wayland, offscreen) this is left to QGuiApplication::sync().
void synchronizeWithX()
{
    if (QX11Info::isPlatformX11())
        QX11Info::getTimestamp();
}

} // namespace

BlockingCall::BlockingCall()
{
    if (openSpans++ > 0)
        return;
    QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    // The event loop does not run again before the driver answers, so the
    // busy pointer must be on the screen before the call starts.
    synchronizeWithX();
}

BlockingCall::~BlockingCall()
{
    if (--openSpans > 0)
        return;
    {
        const InputDiscarder discarder;
        synchronizeWithX();
        // Delivers all that the window system queued during the call, the
        // input to the discarder, the rest (repaints, a resize, a close) as
        // usual; no input handler runs, so no driver call starts in here.
        QGuiApplication::sync();
    }
    QGuiApplication::restoreOverrideCursor();
}
