// The built bench on a driver that misbehaves, the scripted stand-in driver
// found first through LD_LIBRARY_PATH, clicked through the X server: an
// overrun that the guard zone holds leaves the window going on; one that
// reaches the page after it kills the bench with SIGSEGV and a line that
// names the call; a call that never returns is named after 10 s.
#include "x11bench.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/resource.h>

#include <csignal>
#include <memory>

class TestX11FaultyDriver : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void windowGoesOnAfterAnOverrunAndACrashNamesItsCall();
    void callThatNeverReturnsIsNamedAfterTenSeconds();

private:
    void start(const QByteArray &plan);
    // Waits for the bench's standard error to hold text.
    bool toldOnStandardError(const QByteArray &text, int patienceMs = kPatienceMs);

    QTemporaryDir m_dir;
    std::unique_ptr<X11Bench> m_bench;
    QByteArray m_error;
};

void TestX11FaultyDriver::initTestCase()
{
    QString why;
    QVERIFY2(X11Bench::usable(&why), qPrintable(why));
    QVERIFY(m_dir.isValid());
    // The crashes are meant: no core files of them.
    const rlimit noCore{0, 0};
    QCOMPARE(setrlimit(RLIMIT_CORE, &noCore), 0);
}

void TestX11FaultyDriver::cleanup()
{
    if (m_bench)
        m_bench->stop();
    m_bench.reset();
    m_error.clear();
}

void TestX11FaultyDriver::start(const QByteArray &plan)
{
    const QString planPath = m_dir.filePath(QStringLiteral("plan.json"));
    QFile file(planPath);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(plan);
    file.close();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("SSCARD_SCRIPTED_PLAN"), planPath);
    environment.insert(QStringLiteral("LD_LIBRARY_PATH"), QStringLiteral(SSCARD_SCRIPTED_DIR));
    m_bench = std::make_unique<X11Bench>();
    const QString failure = m_bench->start(QStringLiteral(SSCARD_BENCH_PATH), environment);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY2(toldOnStandardError("sscard-bench: driver " SSCARD_SCRIPTED_DIR),
             "the bench does not run on the scripted driver");
}

bool TestX11FaultyDriver::toldOnStandardError(const QByteArray &text, int patienceMs)
{
    return eventually(
        [&] {
            m_bench->process().waitForReadyRead(20);
            m_error += m_bench->process().readAllStandardError();
            return m_error.contains(text);
        },
        patienceMs);
}

void TestX11FaultyDriver::windowGoesOnAfterAnOverrunAndACrashNamesItsCall()
{
    start(R"({"iReadCardBas": {"overrun": 300}, "iReloadPIN": {"overrun": 8192}})");
    if (QTest::currentTestFailed())
        return;

    m_bench->click("btn_common_readBasicInfomation");
    m_bench->click("btn_common_resetPIN");
    QVERIFY2(toldOnStandardError("sscard-bench: the driver crashed with SIGSEGV in iReloadPIN\n"),
             m_error.constData());
    QVERIFY(eventually([this] {
        m_bench->process().waitForFinished(20);
        return m_bench->process().state() == QProcess::NotRunning;
    }));
    QCOMPARE(m_bench->process().exitStatus(), QProcess::CrashExit);
    QCOMPARE(m_bench->process().exitCode(), int(SIGSEGV));
    QVERIFY2(!m_error.contains("iReadCardBas"), m_error.constData());
}

void TestX11FaultyDriver::callThatNeverReturnsIsNamedAfterTenSeconds()
{
    start(R"({"iUnblockPIN": {"hang": true}})");
    if (QTest::currentTestFailed())
        return;

    QElapsedTimer waited;
    m_bench->click("btn_common_unlockPIN");
    waited.start();
    QVERIFY2(toldOnStandardError("sscard-bench: still in iUnblockPIN after 10 s\n", 30000),
             m_error.constData());
    QVERIFY2(waited.elapsed() >= 9500, qPrintable(QString::number(waited.elapsed())));
    QCOMPARE(m_bench->process().state(), QProcess::Running);
}

QTEST_MAIN(TestX11FaultyDriver)
#include "tst_x11_faultydriver.moc"
