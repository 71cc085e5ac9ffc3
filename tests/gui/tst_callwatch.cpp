// A fatal signal during a driver call writes one line naming the signal and
// the function, and the process still ends by that signal; a call that
// takes long is reported while it runs, and the call goes on.
#include <QProcess>
#include <QtTest>

#include <csignal>

// The watched call runs in a separate program, because a fatal signal would otherwise end the test
// itself. The cases judge that program by how it ended and by what it wrote to standard error.
class TestCallWatch : public QObject
{
    Q_OBJECT

private slots:
    void fatalSignalNamesTheCall_data();
    void fatalSignalNamesTheCall();
    void longCallIsReportedAndGoesOn_data();
    void longCallIsReportedAndGoesOn();

private:
    struct Run
    {
        QProcess::ExitStatus status;
        // The exit code after a normal exit; after a crash, on Unix, the number of the signal.
        int code;
        QByteArray error;
    };
    static Run run(const QStringList &arguments);
};

TestCallWatch::Run TestCallWatch::run(const QStringList &arguments)
{
    QProcess program;
    program.start(QStringLiteral(SSCARD_CALLWATCH_PROGRAM), arguments);
    // A program that hangs is killed after 30 s. It then counts as crashed by SIGKILL, which
    // matches no row, so the case fails instead of blocking the run.
    if (!program.waitForFinished(30000))
        program.kill();
    program.waitForFinished();
    return {program.exitStatus(), program.exitCode(), program.readAllStandardError()};
}

void TestCallWatch::fatalSignalNamesTheCall_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("signal");
    QTest::addColumn<QByteArray>("line");

    const struct
    {
        const char *name;
        int number;
    } signals_[] = {{"SIGSEGV", SIGSEGV}, {"SIGBUS", SIGBUS},   {"SIGILL", SIGILL},
                    {"SIGFPE", SIGFPE},   {"SIGABRT", SIGABRT}, {"SIGTRAP", SIGTRAP},
                    {"SIGSYS", SIGSYS}};
    for (const auto &fatal : signals_) {
        QTest::newRow(fatal.name) << QStringList{"iReloadPIN", "raise",
                                                 QString::number(fatal.number)}
                                  << fatal.number
                                  << QByteArray("sscard-bench: the driver crashed with ") +
                                         fatal.name + " in iReloadPIN\n";
    }
    QTest::newRow("a write to a page it may not touch")
        << QStringList{"iReadCardBas", "fault"} << int(SIGSEGV)
        << QByteArray("sscard-bench: the driver crashed with SIGSEGV in iReadCardBas\n");
    QTest::newRow("no call running")
        << QStringList{"-", "raise", QString::number(SIGABRT)} << int(SIGABRT) << QByteArray();
}

void TestCallWatch::fatalSignalNamesTheCall()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, signal);
    QFETCH(QByteArray, line);

    const Run ended = run(arguments);
    QCOMPARE(ended.status, QProcess::CrashExit);
    QCOMPARE(ended.code, signal);
    // Compares all of standard error, so a second line or a repeated report fails too.
    QCOMPARE(ended.error, line);
}

void TestCallWatch::longCallIsReportedAndGoesOn_data()
{
    QTest::addColumn<int>("milliseconds");
    QTest::addColumn<QByteArray>("lines");

    QTest::newRow("shorter than the first report") << 300 << QByteArray();
    // 2600 ms lies 600 ms after the second report and 400 ms before a third, which leaves room for
    // a slow machine on both sides.
    QTest::newRow("past two reports")
        << 2600
        << QByteArray("sscard-bench: still in iUnblockPIN after 1 s\n"
                      "sscard-bench: still in iUnblockPIN after 2 s\n");
}

void TestCallWatch::longCallIsReportedAndGoesOn()
{
    QFETCH(int, milliseconds);
    QFETCH(QByteArray, lines);

    const Run ended = run({"iUnblockPIN", "sleep", QString::number(milliseconds)});
    // A normal exit with code 0 shows that the reports did not cut the call short.
    QCOMPARE(ended.status, QProcess::NormalExit);
    QCOMPARE(ended.code, 0);
    QCOMPARE(ended.error, lines);
}

QTEST_GUILESS_MAIN(TestCallWatch)
#include "tst_callwatch.moc"
