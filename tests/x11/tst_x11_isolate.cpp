// The bench on a real X server under sscard-spy --isolate --call-timeout 2,
// on a scripted driver whose iReloadPIN crashes and whose iUnblockPIN never
// returns: clicked through the server, each fails its call, the window goes
// on and answers the next click from a fresh host.  Runs under xvfb-run;
// clicks with xdotool.  (What the output field shows is checked headless
// by tst_spy_isolate.)
#include "mainwindow.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <functional>

namespace {

// Long enough for a bench built with sanitizers on a busy machine.
constexpr int kPatienceMs = 20000;

bool eventually(const std::function<bool()> &condition, int patienceMs = kPatienceMs)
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

QByteArray xdotool(const QStringList &arguments)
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

} // namespace

class TestX11Isolate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void crashAndHangLeaveTheWindowUsable();

private:
    void click(const char *button);
    // Whether the record has a line of function's call with that status.
    bool recorded(const char *function, int status) const;

    QTemporaryDir m_dir;
    QString m_logPath;
    QProcess m_bench;
    QString m_window;
    QHash<QByteArray, QPoint> m_buttonCentres;
};

void TestX11Isolate::initTestCase()
{
    QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"),
             "needs an X server: run under xvfb-run");
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty(),
             "xdotool is not installed: scripts/test installs it");
    QVERIFY(m_dir.isValid());

    // Where the buttons lie in the bench's window: in a window of the same
    // build, laid out alike but never mapped.
    MainWindow layout;
    layout.setAttribute(Qt::WA_DontShowOnScreen);
    layout.show();
    for (const char *name : {"btn_common_resetPIN", "btn_common_checkPIN", "btn_common_unlockPIN",
                             "btn_common_modifyPIN"}) {
        auto *button = layout.findChild<QPushButton *>(QString::fromLatin1(name));
        QVERIFY(button != nullptr);
        m_buttonCentres.insert(name, button->mapTo(&layout, button->rect().center()));
    }

    const QString planPath = m_dir.filePath(QStringLiteral("plan.json"));
    QFile plan(planPath);
    QVERIFY(plan.open(QIODevice::WriteOnly));
    plan.write(R"({"iReloadPIN": {"crash": true}, "iUnblockPIN": {"hang": true}})");
    plan.close();
    m_logPath = m_dir.filePath(QStringLiteral("calls.log"));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("SSCARD_SCRIPTED_PLAN"), planPath);
    m_bench.setProcessEnvironment(environment);
    m_bench.setProcessChannelMode(QProcess::ForwardedChannels);
    m_bench.start(QStringLiteral(SPY_LAUNCHER),
                  {"--isolate", "--call-timeout", "2", "-o", m_logPath, "--target",
                   QStringLiteral(SCRIPTED_DRIVER), QStringLiteral(SSCARD_BENCH_PATH)});
    QVERIFY2(m_bench.waitForStarted(), qPrintable(m_bench.errorString()));
    // The launcher becomes the bench: the same process.
    m_window =
        QString::fromLatin1(xdotool({"search", "--sync", "--all", "--onlyvisible", "--pid",
                                     QString::number(m_bench.processId()), "--name", "Kavrel"})
                                .split('\n')
                                .value(0));
    QVERIFY2(!m_window.isEmpty(), "the bench's window did not appear");
}

void TestX11Isolate::cleanupTestCase()
{
    m_bench.terminate();
    m_bench.waitForFinished();
}

void TestX11Isolate::click(const char *button)
{
    const QPoint centre = m_buttonCentres.value(button);
    xdotool({"mousemove", "--window", m_window, QString::number(centre.x()),
             QString::number(centre.y())});
    xdotool({"click", "1"});
}

bool TestX11Isolate::recorded(const char *function, int status) const
{
    QFile log(m_logPath);
    if (!log.open(QIODevice::ReadOnly))
        return false;
    const QByteArray call = QByteArray("] ") + function + '(';
    const QByteArray answer = ") -> " + QByteArray::number(status);
    for (const QByteArray &line : log.readAll().split('\n'))
        if (line.contains(call) && line.contains(answer))
            return true;
    return false;
}

void TestX11Isolate::crashAndHangLeaveTheWindowUsable()
{
    click("btn_common_resetPIN");
    QVERIFY(eventually([this] { return recorded("iReloadPIN", -9010); }));
    click("btn_common_checkPIN");
    QVERIFY(eventually([this] { return recorded("iVerifyPIN", 0); }));
    QCOMPARE(m_bench.state(), QProcess::Running);

    QElapsedTimer timer;
    timer.start();
    click("btn_common_unlockPIN");
    QVERIFY(eventually([this] { return recorded("iUnblockPIN", -9011); }));
    QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
    click("btn_common_modifyPIN");
    QVERIFY(eventually([this] { return recorded("iChangePIN", 0); }));
    QCOMPARE(m_bench.state(), QProcess::Running);
}

QTEST_MAIN(TestX11Isolate)
#include "tst_x11_isolate.moc"
