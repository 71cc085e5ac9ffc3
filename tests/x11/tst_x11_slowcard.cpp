// The bench on a real X server with a slow card: input reaches the window
// through the server, as an operator's does, while a driver call blocks the
// window. Runs under xvfb-run; clicks with xdotool.
#include "simulator/simulatorenvironment.h"
#include "x11bench.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QtTest>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <memory>

namespace {

constexpr int kReadDelayMs = 2000;

// The pointer as the server shows it, with where it is.
struct Pointer
{
    QImage image;
    QPoint position;
};

} // namespace

class TestX11SlowCard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void inputDuringASlowCallIsDropped();

private:
    Pointer pointer() const;
    QImage screenWithPointer() const;
    int traceCount(const char *function) const;
    // Clicks a harmless read and waits for it in the trace: every input
    // made before has then been handled, or dropped.
    void handledSoFar();

    Display *display_ = nullptr;
    QTemporaryDir dir_;
    QString tracePath_;
    std::unique_ptr<X11Bench> bench_;
    int debitRecordReads_ = 0;
};

void TestX11SlowCard::initTestCase()
{
    QString why;
    QVERIFY2(X11Bench::usable(&why), qPrintable(why));
    display_ = XOpenDisplay(nullptr);
    QVERIFY(display_ != nullptr);
    int eventBase = 0;
    int errorBase = 0;
    QVERIFY2(XFixesQueryExtension(display_, &eventBase, &errorBase), "the X server lacks XFIXES");
}

void TestX11SlowCard::init()
{
    QVERIFY(dir_.isValid());
    const QString faultsPath = dir_.filePath(QStringLiteral("faults.json"));
    QFile faults(faultsPath);
    QVERIFY(faults.open(QIODevice::WriteOnly));
    faults.write(QStringLiteral(R"([{"function": "iReadCardBas", "delayMs": %1}])")
                     .arg(kReadDelayMs)
                     .toUtf8());
    faults.close();
    tracePath_ = dir_.filePath(QStringLiteral("trace.log"));
    QFile::remove(tracePath_);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QString(sim::kCardVariable)); // the compiled-in card
    environment.insert(QString(sim::kFaultsVariable), faultsPath);
    environment.insert(QString(sim::kTraceVariable), tracePath_);
    bench_ = std::make_unique<X11Bench>();
    bench_->process().setProcessChannelMode(QProcess::ForwardedChannels);
    const QString failure = bench_->start(QStringLiteral(SSCARD_BENCH_PATH), environment);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

void TestX11SlowCard::cleanup()
{
    bench_->stop();
}

void TestX11SlowCard::cleanupTestCase()
{
    if (display_ != nullptr)
        XCloseDisplay(display_);
}

Pointer TestX11SlowCard::pointer() const
{
    XFixesCursorImage *cursor = XFixesGetCursorImage(display_);
    Pointer shown{QImage(cursor->width, cursor->height, QImage::Format_ARGB32_Premultiplied),
                  QPoint(cursor->x - cursor->xhot, cursor->y - cursor->yhot)};
    // One premultiplied ARGB pixel in each unsigned long.
    for (int y = 0; y < cursor->height; ++y) {
        for (int x = 0; x < cursor->width; ++x)
            shown.image.setPixel(x, y, static_cast<QRgb>(cursor->pixels[y * cursor->width + x]));
    }
    XFree(cursor);
    return shown;
}

// A screenshot leaves the pointer out; this one draws it in.
QImage TestX11SlowCard::screenWithPointer() const
{
    const Window root = DefaultRootWindow(display_);
    XWindowAttributes attributes;
    XGetWindowAttributes(display_, root, &attributes);
    XImage *grab =
        XGetImage(display_, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    // The virtual screen's 24-bit depth comes as 32-bit pixels in the
    // client's byte order, which is QImage's RGB32.
    QImage screen;
    if (grab->bits_per_pixel == 32)
        screen = QImage(reinterpret_cast<const uchar *>(grab->data), grab->width, grab->height,
                        grab->bytes_per_line, QImage::Format_RGB32)
                     .copy();
    XDestroyImage(grab);
    if (screen.isNull())
        return screen;
    const Pointer shown = pointer();
    QPainter(&screen).drawImage(shown.position, shown.image);
    return screen;
}

int TestX11SlowCard::traceCount(const char *function) const
{
    QFile trace(tracePath_);
    if (!trace.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray call = QByteArray(" ") + function + '(';
    int count = 0;
    for (const QByteArray &line : trace.readAll().split('\n'))
        count += line.contains(call) ? 1 : 0;
    return count;
}

void TestX11SlowCard::handledSoFar()
{
    bench_->click("btn_common_readConsumerTransaction");
    ++debitRecordReads_;
    QVERIFY(eventually([this] { return traceCount("iReadDebitRecord") == debitRecordReads_; }));
}

void TestX11SlowCard::inputDuringASlowCallIsDropped()
{
    bench_->moveTo("btn_common_readBasicInfomation");
    const QImage arrow = pointer().image;

    // The read starts; the pointer shows busy while it lasts.
    xdotool({"click", "1"});
    QVERIFY2(eventually([&] { return pointer().image != arrow; }),
             "the pointer did not change during the call");

    // An impatient double click on the debit, while the read still runs.
    bench_->moveTo("btn_common_consumerTransaction");
    xdotool({"click", "--repeat", "2", "--delay", "120", "1"});
    const QString shot = QDir::current().filePath(QStringLiteral("busy-pointer.png"));
    QVERIFY(screenWithPointer().save(shot));
    qInfo("screenshot during the call: %s", qPrintable(shot));
    QVERIFY2(traceCount("iReadCardBas") == 0, "the read ended before the double click");

    QVERIFY(eventually([this] { return traceCount("iReadCardBas") == 1; }));
    QVERIFY2(eventually([&] { return pointer().image == arrow; }),
             "the pointer stayed busy after the call");
    handledSoFar();
    QCOMPARE(traceCount("iDoDebit"), 0);

    // A click made after the call debits once.
    bench_->click("btn_common_consumerTransaction");
    QVERIFY(eventually([this] { return traceCount("iDoDebit") == 1; }));
    handledSoFar();
    QCOMPARE(traceCount("iDoDebit"), 1);
    QCOMPARE(traceCount("iReadCardBas"), 1);
    QCOMPARE(bench_->process().state(), QProcess::Running);
}

QTEST_MAIN(TestX11SlowCard)
#include "tst_x11_slowcard.moc"
