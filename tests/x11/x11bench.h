#ifndef X11BENCH_H
#define X11BENCH_H

// The built bench on the test's X server, clicked with xdotool: input that
// reaches it through the server, as an operator's does. The test runs under
// xvfb-run.
#include "mainwindow.h"

#include <QElapsedTimer>
#include <QHash>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QThread>
#include <QtTest>

#include <functional>

// Long enough for a bench built with sanitizers on a busy machine.
constexpr int kPatienceMs = 20000;

// Polls condition until it holds or the patience runs out.
inline bool eventually(const std::function<bool()> &condition, int patienceMs = kPatienceMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > patienceMs)
            return false;
        QThread::msleep(20);
    }
    return true;
}

// Runs xdotool; returns what it printed.
inline QByteArray xdotool(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    if (!process.waitForFinished(kPatienceMs)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return process.readAllStandardOutput();
}

class X11Bench
{
public:
    // Where the buttons lie in the bench's window: in a window of the same
    // build, laid out alike but never mapped. Needs the test's own
    // QApplication on xcb.
    X11Bench()
    {
        MainWindow layout;
        layout.setAttribute(Qt::WA_DontShowOnScreen);
        layout.show();
        for (const QPushButton *button : layout.findChildren<QPushButton *>())
            buttonCentres_.insert(button->objectName().toLatin1(),
                                  button->mapTo(&layout, button->rect().center()));
        windowSize_ = layout.size();
    }

    static bool usable(QString *why)
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            *why = QStringLiteral("needs an X server: run under xvfb-run");
        else if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
            *why = QStringLiteral("xdotool is not installed: scripts/test installs it");
        return why->isEmpty();
    }

    QProcess &process() { return bench_; }

    // Starts the bench and waits for its window, laid out as the test's.
    // Returns what went wrong, or nothing.
    QString start(const QString &program, const QProcessEnvironment &environment,
                  const QStringList &arguments = {})
    {
        bench_.setProcessEnvironment(environment);
        bench_.start(program, arguments);
        if (!bench_.waitForStarted())
            return bench_.errorString();
        window_ =
            QString::fromLatin1(xdotool({"search", "--sync", "--all", "--onlyvisible", "--pid",
                                         QString::number(bench_.processId()), "--name", "Kavrel"})
                                    .split('\n')
                                    .value(0));
        if (window_.isEmpty())
            return QStringLiteral("the bench's window did not appear");
        const QByteArray geometry = xdotool({"getwindowgeometry", "--shell", window_});
        if (!geometry.contains(QStringLiteral("WIDTH=%1\n").arg(windowSize_.width()).toLatin1()) ||
            !geometry.contains(QStringLiteral("HEIGHT=%1\n").arg(windowSize_.height()).toLatin1()))
            return QString::fromLatin1(geometry);
        return {};
    }

    void stop()
    {
        bench_.terminate();
        if (!bench_.waitForFinished()) {
            bench_.kill();
            bench_.waitForFinished();
        }
    }

    // The pointer over a button of the first page.
    void moveTo(const char *button)
    {
        const QPoint centre = buttonCentres_.value(button);
        xdotool({"mousemove", "--window", window_, QString::number(centre.x()),
                 QString::number(centre.y())});
    }
    void click(const char *button)
    {
        moveTo(button);
        xdotool({"click", "1"});
    }

private:
    QHash<QByteArray, QPoint> buttonCentres_;
    QSize windowSize_;
    QProcess bench_;
    QString window_;
};

#endif // X11BENCH_H
