// Every driver call blocks the GUI thread. While it runs the pointer shows
// busy, and input aimed at the window meanwhile is discarded when the call
// ends, not replayed onto the buttons.
#include "fakedriver.h"
#include "guitest.h"
#include "mainwindow.h"

#include <QComboBox>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWheelEvent>
#include <QWindow>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Each value stands for a sequence of events that makeInput builds, not for one event: a click is
// a press and a release, a double click four events.
enum class Input { Click, DoubleClick, SpaceKey, ClickThroughTheWindow, WheelDown };

// The buttons argument is the state after the event, so a press passes Qt::LeftButton and a
// release Qt::NoButton. The event is on the heap because postEvent takes ownership of what it is
// given.
QMouseEvent *mouseEvent(QEvent::Type type, const QPoint &position, Qt::MouseButtons buttons)
{
    return new QMouseEvent(type, position, Qt::LeftButton, buttons, Qt::NoModifier);
}

using Deliver = std::function<void(QObject *receiver, QEvent *event)>;

// Input events queued as the window system queues them, to be taken in later.
void queue(QObject *receiver, QEvent *event)
{
    // Only queues: the receiver sees nothing until events are next processed, which may be after
    // the driver call has returned.
    QCoreApplication::postEvent(receiver, event);
}

// Input events taken in one at a time, as a person's input arrives at a
// responsive window.
void takeIn(QObject *receiver, QEvent *event)
{
    // Processing after each single event lets the press take effect before the release is even
    // posted.
    QCoreApplication::postEvent(receiver, event);
    QCoreApplication::processEvents();
}

// Builds the same events for both uses and leaves their timing to deliver: queue inside a driver
// call, takeIn at a responsive window. Ownership of each event passes to deliver.
void makeInput(Input input, QWidget *target, const Deliver &deliver)
{
    const QPoint centre = target->rect().center();
    switch (input) {
    case Input::Click:
        deliver(target, mouseEvent(QEvent::MouseButtonPress, centre, Qt::LeftButton));
        deliver(target, mouseEvent(QEvent::MouseButtonRelease, centre, Qt::NoButton));
        break;
    case Input::DoubleClick:
        // Gives press, release, double-click, release. A push button takes the double-click event
        // as a second press, so the whole sequence clicks it twice.
        for (const QEvent::Type press : {QEvent::MouseButtonPress, QEvent::MouseButtonDblClick}) {
            deliver(target, mouseEvent(press, centre, Qt::LeftButton));
            deliver(target, mouseEvent(QEvent::MouseButtonRelease, centre, Qt::NoButton));
        }
        break;
    case Input::SpaceKey:
        deliver(target, new QKeyEvent(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier));
        deliver(target, new QKeyEvent(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier));
        break;
    case Input::ClickThroughTheWindow: {
        // To the window, which finds the widget under the pointer itself.
        QWindow *window = target->window()->windowHandle();
        // The window takes positions in its own coordinates, so the widget's centre has to be
        // mapped up to it.
        const QPoint position = target->mapTo(target->window(), centre);
        deliver(window, mouseEvent(QEvent::MouseButtonPress, position, Qt::LeftButton));
        deliver(window, mouseEvent(QEvent::MouseButtonRelease, position, Qt::NoButton));
        break;
    }
    case Input::WheelDown:
        // The angle delta is in eighths of a degree: -120 is one 15 degree notch towards the user,
        // which moves a combo box on to its next item.
        deliver(target,
                new QWheelEvent(centre, target->mapToGlobal(centre), QPoint(), QPoint(0, -120),
                                Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false));
        break;
    }
}

// Records the event types that reach the objects it is installed on.
class EventRecorder : public QObject
{
public:
    QList<QEvent::Type> types;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        // Returning false lets the event go on to the watched object, so recording changes nothing
        // about its handling.
        types << event->type();
        return false;
    }
};

// With no override cursor set there is nothing to ask for a shape; the arrow returned then differs
// from Qt::WaitCursor and so fails the comparisons.
Qt::CursorShape overrideShape()
{
    const QCursor *cursor = QGuiApplication::overrideCursor();
    return cursor == nullptr ? Qt::ArrowCursor : cursor->shape();
}

} // namespace

// Needed for Input to be a test data column and to be fetched again; the macro has to stand
// outside the namespace.
Q_DECLARE_METATYPE(Input)

class TestBlockingCall : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void busyPointerDuringEveryDriverCall_data();
    void busyPointerDuringEveryDriverCall();
    void inputQueuedDuringACallIsDiscarded_data();
    void inputQueuedDuringACallIsDiscarded();
    void inputMadeBetweenTheCallsOfOneClickIsDiscarded();
    void windowSystemEventsDuringACallArrive();

private:
    template <typename T> T *widget(const char *name) const
    {
        return child<T>(window_.get(), name);
    }

    std::unique_ptr<MainWindow> window_;
};

void TestBlockingCall::init()
{
    FakeDriver::reset();
    window_ = std::make_unique<MainWindow>();
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
}

void TestBlockingCall::cleanup()
{
    window_.reset();
    FakeDriver::reset();
}

// Builds a window of its own to list the buttons, because the rows are made before init() has
// created m_window. A new button in the form gets its two rows without a change here.
void TestBlockingCall::busyPointerDuringEveryDriverCall_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("failing");
    // Every button of every page, the reader page's included.
    MainWindow window;
    for (const QPushButton *button : window.findChildren<QPushButton *>()) {
        // The case fails for a button that makes no driver call, so this one gets no row.
        if (button->objectName() == QLatin1String("btn_native_clearTip"))
            continue;
        const QByteArray name = button->objectName().toLatin1();
        QTest::newRow(name.constData()) << button->objectName() << false;
        QTest::newRow((name + " failing").constData()) << button->objectName() << true;
    }
}

void TestBlockingCall::busyPointerDuringEveryDriverCall()
{
    QFETCH(QString, button);
    QFETCH(bool, failing);
    widget<QPlainTextEdit>("tedit_native_sendData")->setPlainText(QStringLiteral("0084000008"));
    auto *pushButton = widget<QPushButton>(button.toLatin1().constData());
    // The first click, with the default answers, finds out which functions the button calls. Each
    // of them is then scripted to fail, so no table of buttons and functions has to be kept.
    if (failing) {
        pushButton->click();
        for (const FakeDriver::Call &call : FakeDriver::calls())
            FakeDriver::setAnswer(call.function, -7, "卡片无应答");
    }
    // Counted after that trial click, so that only the calls of the click below are compared with
    // the recorded shapes.
    const int callsBefore = FakeDriver::calls().size();
    QList<Qt::CursorShape> shapes;
    FakeDriver::setDuringCall([&](const QByteArray &) { shapes << overrideShape(); });

    pushButton->click();

    // Without a call the list of shapes would be empty and the loop below would pass without
    // testing anything.
    QVERIFY2(FakeDriver::calls().size() > callsBefore, "the button called no driver function");
    QCOMPARE(shapes.size(), FakeDriver::calls().size() - callsBefore);
    for (const Qt::CursorShape shape : shapes)
        QCOMPARE(shape, Qt::WaitCursor);
    // Override cursors stack, so a null pointer here means that each one set during the click was
    // taken off again, after failed calls too.
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
}

void TestBlockingCall::inputQueuedDuringACallIsDiscarded_data()
{
    QTest::addColumn<Input>("input");
    QTest::addColumn<QString>("target");
    // The last two columns are what the input does when it is not discarded: the number of
    // iDoDebit calls and the items the card type moves on.
    QTest::addColumn<int>("debitsWhenResponsive");
    QTest::addColumn<int>("cardTypeStepsWhenResponsive");

    const QString debit = QStringLiteral("btn_common_consumerTransaction");
    QTest::newRow("click") << Input::Click << debit << 1 << 0;
    QTest::newRow("double click") << Input::DoubleClick << debit << 2 << 0;
    QTest::newRow("space key") << Input::SpaceKey << debit << 1 << 0;
    QTest::newRow("click through the window") << Input::ClickThroughTheWindow << debit << 1 << 0;
    QTest::newRow("wheel on the card type")
        << Input::WheelDown << QStringLiteral("cbox_common_cardType") << 0 << 1;
}

void TestBlockingCall::inputQueuedDuringACallIsDiscarded()
{
    QFETCH(Input, input);
    QFETCH(QString, target);
    QFETCH(int, debitsWhenResponsive);
    QFETCH(int, cardTypeStepsWhenResponsive);
    auto *targetWidget = widget<QWidget>(target.toLatin1().constData());
    auto *cardType = widget<QComboBox>("cbox_common_cardType");
    const int cardTypeAtStart = cardType->currentIndex();
    // The input is queued in the middle of the one call the click below makes, while that click's
    // handler is still running.
    FakeDriver::setDuringCall([&](const QByteArray &function) {
        if (function == "iReadCardBas")
            makeInput(input, targetWidget, queue);
    });

    QTest::mouseClick(widget<QPushButton>("btn_common_readBasicInfomation"), Qt::LeftButton);
    // Gives input that was merely delayed its chance to arrive; the checks below would then see a
    // debit or a changed card type.
    QCoreApplication::processEvents();

    QCOMPARE(FakeDriver::callsTo("iReadCardBas").size(), 1);
    QCOMPARE(FakeDriver::callsTo("iDoDebit").size(), 0);
    QCOMPARE(cardType->currentIndex(), cardTypeAtStart);

    // The same input made while the window is responsive does act.
    FakeDriver::setDuringCall(nullptr);
    // The counterpart of the first half: if this input had no effect here either, its absence
    // above would prove nothing.
    makeInput(input, targetWidget, takeIn);
    // Counts since init(), which is the same as since here, because the first half required zero
    // debits.
    QCOMPARE(FakeDriver::callsTo("iDoDebit").size(), debitsWhenResponsive);
    QCOMPARE(cardType->currentIndex(), cardTypeAtStart + cardTypeStepsWhenResponsive);
    QCOMPARE(FakeDriver::callsTo("iReadCardBas").size(), 1);
}

// Connecting makes several calls in a row; nothing queued between them runs
// either, and the pointer stays busy throughout.
void TestBlockingCall::inputMadeBetweenTheCallsOfOneClickIsDiscarded()
{
    // The status of this function is the handle. The case needs connecting to go on past the open,
    // to ICC_Reader_GetDevID.
    FakeDriver::setAnswer("ICC_Reader_Open", 1);
    auto *debit = widget<QPushButton>("btn_common_consumerTransaction");
    QList<Qt::CursorShape> shapes;
    FakeDriver::setDuringCall([&](const QByteArray &function) {
        shapes << overrideShape();
        // Input queued in the first of these calls is already waiting when the later ones start,
        // so it would show up if events were let through between two calls.
        if (function == "ICC_Reader_Open" || function == "ICC_Reader_GetDevID")
            makeInput(Input::Click, debit, queue);
    });

    widget<QPushButton>("btn_native_connect")->click();
    QCoreApplication::processEvents();

    // Shows that the second of the two queueing calls was really reached.
    QCOMPARE(FakeDriver::callsTo("ICC_Reader_GetDevID").size(), 1);
    QCOMPARE(FakeDriver::callsTo("iDoDebit").size(), 0);
    QCOMPARE(shapes.size(), FakeDriver::calls().size());
    // The shape is taken in each call, so a pointer put back between two calls and not set again
    // would lower this count.
    QCOMPARE(shapes.count(Qt::WaitCursor), shapes.size());
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
}

void TestBlockingCall::windowSystemEventsDuringACallArrive()
{
    QWidget other;
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    EventRecorder recorder;
    // Installed once the window is exposed, so the events of first showing it do not count as
    // arrivals.
    other.installEventFilter(&recorder);
    FakeDriver::setDuringCall([&](const QByteArray &) {
        // Three window events with a click among them: the input has to be picked out of the queue
        // without holding back what was posted before or after it.
        QCoreApplication::postEvent(&other, new QResizeEvent(QSize(200, 100), other.size()));
        QCoreApplication::postEvent(&other, new QEvent(QEvent::UpdateRequest));
        makeInput(Input::Click, &other, queue);
        QCoreApplication::postEvent(&other, new QCloseEvent);
    });

    widget<QPushButton>("btn_common_readCard")->click();

    // Taken in before the click returns, all but the input.
    QVERIFY(recorder.types.contains(QEvent::Resize));
    QVERIFY(recorder.types.contains(QEvent::UpdateRequest));
    QVERIFY(recorder.types.contains(QEvent::Close));
    // The click was aimed at a window other than the main one and is discarded all the same.
    QVERIFY(!recorder.types.contains(QEvent::MouseButtonPress));
    QVERIFY(!recorder.types.contains(QEvent::MouseButtonRelease));
}

QTEST_MAIN(TestBlockingCall)
#include "tst_blockingcall.moc"
