// The bench on a real X server under sscard-spy --isolate --call-timeout 2,
// on a scripted driver whose iReloadPIN crashes and whose iUnblockPIN never
// returns: clicked through the server, each fails its call, the window goes
// on and answers the next click from a fresh host.  Runs under xvfb-run;
// clicks with xdotool.  (What the output field shows is checked headless
// by tst_spy_isolate.)
#include "x11bench.h"

#include <QFile>
#include <QTemporaryDir>

#include <memory>

class TestX11Isolate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void crashAndHangLeaveTheWindowUsable();

private:
    // Whether the record has a line of function's call with that status.
    bool recorded(const char *function, int status) const;

    QTemporaryDir dir_;
    QString logPath_;
    std::unique_ptr<X11Bench> bench_;
};

void TestX11Isolate::initTestCase()
{
    QString why;
    QVERIFY2(X11Bench::usable(&why), qPrintable(why));
    QVERIFY(dir_.isValid());

    const QString planPath = dir_.filePath(QStringLiteral("plan.json"));
    QFile plan(planPath);
    QVERIFY(plan.open(QIODevice::WriteOnly));
    plan.write(R"({"iReloadPIN": {"crash": true}, "iUnblockPIN": {"hang": true}})");
    plan.close();
    logPath_ = dir_.filePath(QStringLiteral("calls.log"));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("SSCARD_SCRIPTED_PLAN"), planPath);
    bench_ = std::make_unique<X11Bench>();
    bench_->process().setProcessChannelMode(QProcess::ForwardedChannels);
    // The launcher becomes the bench: the same process.
    const QString failure =
        bench_->start(QStringLiteral(SPY_LAUNCHER), environment,
                      {"--isolate", "--call-timeout", "2", "-o", logPath_, "--target",
                       QStringLiteral(SCRIPTED_DRIVER), QStringLiteral(SSCARD_BENCH_PATH)});
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

void TestX11Isolate::cleanupTestCase()
{
    if (bench_)
        bench_->stop();
}

bool TestX11Isolate::recorded(const char *function, int status) const
{
    QFile log(logPath_);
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
    bench_->click("btn_common_resetPIN");
    QVERIFY(eventually([this] { return recorded("iReloadPIN", -9010); }));
    bench_->click("btn_common_checkPIN");
    QVERIFY(eventually([this] { return recorded("iVerifyPIN", 0); }));
    QCOMPARE(bench_->process().state(), QProcess::Running);

    QElapsedTimer timer;
    timer.start();
    bench_->click("btn_common_unlockPIN");
    QVERIFY(eventually([this] { return recorded("iUnblockPIN", -9011); }));
    QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
    bench_->click("btn_common_modifyPIN");
    QVERIFY(eventually([this] { return recorded("iChangePIN", 0); }));
    QCOMPARE(bench_->process().state(), QProcess::Running);
}

QTEST_MAIN(TestX11Isolate)
#include "tst_x11_isolate.moc"
