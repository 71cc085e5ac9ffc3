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

    QTemporaryDir dir_;
    std::unique_ptr<X11Bench> bench_;
    QByteArray error_;
};

void TestX11FaultyDriver::initTestCase()
{
    QString why;
    QVERIFY2(X11Bench::usable(&why), qPrintable(why));
    QVERIFY(dir_.isValid());
    // The crashes are meant: no core files of them.
    const rlimit noCore{0, 0};
    QCOMPARE(setrlimit(RLIMIT_CORE, &noCore), 0);
}

void TestX11FaultyDriver::cleanup()
{
    if (bench_)
        bench_->stop();
    bench_.reset();
    error_.clear();
}

void TestX11FaultyDriver::start(const QByteArray &plan)
{
    const QString planPath = dir_.filePath(QStringLiteral("plan.json"));
    QFile file(planPath);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(plan);
    file.close();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("SSCARD_SCRIPTED_PLAN"), planPath);
    environment.insert(QStringLiteral("LD_LIBRARY_PATH"), QStringLiteral(SSCARD_SCRIPTED_DIR));
    bench_ = std::make_unique<X11Bench>();
    const QString failure = bench_->start(QStringLiteral(SSCARD_BENCH_PATH), environment);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY2(toldOnStandardError("sscard-bench: driver " SSCARD_SCRIPTED_DIR),
             "the bench does not run on the scripted driver");
}

bool TestX11FaultyDriver::toldOnStandardError(const QByteArray &text, int patienceMs)
{
    return eventually(
        [&] {
            bench_->process().waitForReadyRead(20);
            error_ += bench_->process().readAllStandardError();
            return error_.contains(text);
        },
        patienceMs);
}

void TestX11FaultyDriver::windowGoesOnAfterAnOverrunAndACrashNamesItsCall()
{
    start(R"({"iReadCardBas": {"overrun": 300}, "iReloadPIN": {"overrun": 8192}})");
    if (QTest::currentTestFailed())
        return;

    bench_->click("btn_common_readBasicInfomation");
    bench_->click("btn_common_resetPIN");
    QVERIFY2(toldOnStandardError("sscard-bench: the driver crashed with SIGSEGV in iReloadPIN\n"),
             error_.constData());
    QVERIFY(eventually([this] {
        bench_->process().waitForFinished(20);
        return bench_->process().state() == QProcess::NotRunning;
    }));
    QCOMPARE(bench_->process().exitStatus(), QProcess::CrashExit);
    QCOMPARE(bench_->process().exitCode(), int(SIGSEGV));
    QVERIFY2(!error_.contains("iReadCardBas"), error_.constData());
}

void TestX11FaultyDriver::callThatNeverReturnsIsNamedAfterTenSeconds()
{
    start(R"({"iUnblockPIN": {"hang": true}})");
    if (QTest::currentTestFailed())
        return;

    QElapsedTimer waited;
    bench_->click("btn_common_unlockPIN");
    waited.start();
    QVERIFY2(toldOnStandardError("sscard-bench: still in iUnblockPIN after 10 s\n", 30000),
             error_.constData());
    QVERIFY2(waited.elapsed() >= 9500, qPrintable(QString::number(waited.elapsed())));
    QCOMPARE(bench_->process().state(), QProcess::Running);
}

QTEST_MAIN(TestX11FaultyDriver)
#include "tst_x11_faultydriver.moc"
