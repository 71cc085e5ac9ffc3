// What the window adds to a click around the driver call itself, paired in
// one run against a stub driver (the recording fake):
//  - the fenced output buffer (mapped once, zero-filled, its guard zone
//    filled and read back after the call) against a plain zero-filled array;
//    goal: at most 5 us more; a click on the direct page and one on the
//    reader page show the whole cost of a click beside it;
//  - on X (run under xvfb-run), the busy span against one X round trip and
//    against the span as it was before, with two time stamps and a sync;
//    goal: less than two round trips, so that it makes at most one.
// Prints the figures and the goals; exits 1 when a goal is missed.
// Run by hand: build/bin/bench_window, xvfb-run -a build/bin/bench_window
#include "benchmeasure.h"
#include "blockingcall.h"
#include "drivercall.h"
#include "fakedriver.h"
#include "mainwindow.h"
#include "runtimefolder.h"

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QPushButton>
#include <QX11Info>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

constexpr int kRounds = 31;
constexpr int kCallsPerRound = 200;

// A driver's answer written into the buffer, as iReadCardBas writes one.
int stubDriver(int, char *out)
{
    static const char answer[] = "a|b|320200D1560000057E19B04C6A2D8F35|31570864X|e|";
    std::memcpy(out, answer, sizeof answer);
    return 0;
}

struct Contender
{
    const char *name;
    std::function<void()> once;
    std::vector<double> roundMicroseconds{};
};

// Runs the contenders in turn, round by round, so that a slow moment of the
// machine falls on all of them; keeps each round's mean per call.
void race(std::vector<Contender> &contenders, int callsPerRound = kCallsPerRound)
{
    for (Contender &contender : contenders)
        contender.once(); // warm
    for (int round = 0; round < kRounds; ++round) {
        for (Contender &contender : contenders) {
            QElapsedTimer timer;
            timer.start();
            for (int call = 0; call < callsPerRound; ++call)
                contender.once();
            contender.roundMicroseconds.push_back(timer.nsecsElapsed() / 1000.0 / callsPerRound);
        }
    }
}

// The median over the rounds of one contender's figure against another's
// of the same round.
double pairedMedian(const Contender &a, const Contender &b,
                    const std::function<double(double, double)> &compare)
{
    std::vector<double> figures;
    for (std::size_t round = 0; round < a.roundMicroseconds.size(); ++round)
        figures.push_back(compare(a.roundMicroseconds[round], b.roundMicroseconds[round]));
    return median(figures);
}

bool goal(bool met, const char *text)
{
    std::printf("goal %s: %s\n", met ? "met   " : "MISSED", text);
    return met;
}

bool fencedBuffers(MainWindow &window)
{
    auto *readCard = window.findChild<QPushButton *>(QStringLiteral("btn_common_readCard"));
    auto *powerOn = window.findChild<QPushButton *>(QStringLiteral("btn_native_powerOn"));
    std::vector<Contender> contenders{
        {"plain zero-filled array",
         [] {
             std::array<char, SSCARD_OUT_SIZE> buffer{};
             const int status = stubDriver(3, buffer.data());
             const DriverCall::Result result{
                 status,
                 QString::fromUtf8(buffer.data(),
                                   static_cast<int>(qstrnlen(buffer.data(), buffer.size())))};
             Q_UNUSED(result);
         }},
        {"fenced output buffer",
         [] {
             const DriverCall::OutputBuffer buffer;
             const int status = stubDriver(3, buffer.text());
             const DriverCall::Result result = buffer.answer("iReadCardBas", status);
             Q_UNUSED(result);
         }},
        {"click on 读卡",
         [readCard] {
             readCard->click();
             FakeDriver::reset();
         }},
        // A reader-page click: its buffer, its call and a line in the tip log.
        {"click on 上电", [powerOn] {
             powerOn->click();
             FakeDriver::reset();
         }}};
    race(contenders);
    std::printf("%-34s %10s\n", "", "median");
    for (const Contender &contender : contenders)
        std::printf("%-34s %7.2f us\n", contender.name, median(contender.roundMicroseconds));
    const double added =
        median(contenders[1].roundMicroseconds) - median(contenders[0].roundMicroseconds);
    std::printf("the fence adds %.2f us to a click\n", added);
    return goal(added <= 5.0, "the fenced buffers add at most 5 us to a click");
}

// The busy span as it was: a server time stamp before the call, and one
// more and a sync after it.
void formerSpan()
{
    QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    QX11Info::getTimestamp();
    QX11Info::getTimestamp();
    QGuiApplication::sync();
    QGuiApplication::restoreOverrideCursor();
}

bool busySpanOnX(MainWindow &window)
{
    auto *readCard = window.findChild<QPushButton *>(QStringLiteral("btn_common_readCard"));
    xcb_connection_t *connection = QX11Info::connection();
    std::vector<Contender> contenders{
        {"one X round trip",
         [connection] {
             free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
         }},
        {"busy span", [] { const BusySpan span; }},
        {"busy span as it was", formerSpan},
        {"click on 读卡", [readCard] {
             readCard->click();
             FakeDriver::reset();
         }}};
    race(contenders, kCallsPerRound / 4);
    std::printf("%-34s %10s\n", "on X", "median");
    for (const Contender &contender : contenders)
        std::printf("%-34s %7.2f us\n", contender.name, median(contender.roundMicroseconds));
    const auto ratio = std::divides<double>();
    const double span = pairedMedian(contenders[1], contenders[0], ratio);
    const double former = pairedMedian(contenders[2], contenders[0], ratio);
    const double saved = pairedMedian(contenders[2], contenders[1], std::minus<double>());
    const double click = median(contenders[3].roundMicroseconds);
    std::printf("a click: %.2f us; with the span as it was: %.2f us\n", click, click + saved);
    std::printf("the span costs %.2f round trips; as it was, %.2f\n", span, former);
    return goal(span < 2, "the busy span makes at most one X round trip (costs less than two)");
}

} // namespace

int main(int argc, char *argv[])
{
    RuntimeFolder runtimeFolder("bench_window");
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    runtimeFolder.remove();
    MainWindow window;
    window.show();
    QCoreApplication::processEvents();

    bool met = fencedBuffers(window);
    if (QX11Info::isPlatformX11())
        met = busySpanOnX(window) && met;
    else
        std::printf("the busy span's goal is measured on X: xvfb-run -a %s\n", argv[0]);
    return met ? 0 : 1;
}
