// The check processes: what a driver starts, signals, writes into the
// checker's channel, crashes in a thread of its own or writes past its
// buffers stays within the check that met it; the memory cap; a library
// that does not load, or loads a library from its own folder.
#include "checkreport.h"

#include <QtTest>

#include <nlohmann/json.hpp>

namespace {

// The processes named as the scripted driver names the child it forks, of
// the run whose plan is the file given: another run's, at the same time on
// the machine, is not this run's.
int sleepersRunning(const QString &plan)
{
    const QByteArray ofThisRun = "SSCARD_SCRIPTED_PLAN=" + plan.toUtf8();
    int count = 0;
    for (const QString &pid : QDir("/proc").entryList(QDir::Dirs))
        if (pid.toInt() > 0) {
            QFile comm("/proc/" + pid + "/comm");
            QFile environment("/proc/" + pid + "/environ");
            if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "sscard-sleeper" &&
                environment.open(QIODevice::ReadOnly) &&
                environment.readAll().split('\0').contains(ofThisRun))
                ++count;
        }
    return count;
}

} // namespace

class CheckHarnessTest : public QObject
{
    Q_OBJECT

private slots:
    // What a driver starts or signals stays within the check's process
    // group: the run ends whole, nothing is left running, and the check
    // says what the driver did.
    void processGroup_data()
    {
        QTest::addColumn<QString>("plan");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("kind");
        QTest::newRow("a sleeping child") << R"({"ICC_Reader_Libinfo": {"fork": true}})"
                                          << "left 1 process running"
                                          << "left running";
        QTest::newRow("a daemon") << R"({"ICC_Reader_Libinfo": {"daemon": true}})"
                                  << "left 1 process running"
                                  << "left running";
        QTest::newRow("kill(0, SIGTERM)") << R"({"ICC_Reader_Libinfo": {"killGroup": 15}})"
                                          << "crashed with SIGTERM"
                                          << "crash";
        QTest::newRow("a child, then kill(0, SIGTERM)")
            << R"({"ICC_Reader_Libinfo": {"fork": true, "killGroup": 15}})"
            << "crashed with SIGTERM"
            << "crash";
    }

    void processGroup()
    {
        QFETCH(QString, plan);
        QFETCH(QString, reason);
        QFETCH(QString, kind);
        QTemporaryDir dir;
        QFile file(dir.filePath("plan.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(plan.toUtf8());
        file.close();
        const CheckRun run = runCheck({"--library", SSCARD_SCRIPTED}, {}, {}, file.fileName());
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(sleepersRunning(file.fileName()), 0);
        const QString found = outcome(run.json, "reader/library information");
        QVERIFY2(found.startsWith("fail") && found.contains(reason), qPrintable(found));
        QCOMPARE(field(run.json, "reader/library information", "kind"), kind);
        // The timing, which calls the function again, meets it again, or
        // does not call it again after the crash.
        int timingFailures = 0;
        for (const nlohmann::json &group : run.json["groups"])
            for (const nlohmann::json &check : group["checks"])
                timingFailures += group["name"] == "timing" && check["outcome"] == "fail" ? 1 : 0;
        QVERIFY(timingFailures > 0 ||
                outcome(run.json, "timing/ICC_Reader_Libinfo").contains("see reader/library"));
        verifyTotalsLine(run);
        compareJUnit(run);
    }

    // A driver that kills the checker leaves empty report files, never an
    // earlier run's green ones, and no check process behind.
    void killedByDriver()
    {
        QTemporaryDir dir;
        const QString plan = writePlan(dir, {{"ICC_Reader_Libinfo", {{"killParent", 9}}}});
        const QString json = dir.filePath("report.json");
        const QString junit = dir.filePath("report.xml");
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("SSCARD_SCRIPTED_PLAN", plan);
        process.setProcessEnvironment(environment);
        process.start(SSCARD_CHECK_PROGRAM, {"--library", SSCARD_SIMULATOR, "--only", "reader",
                                             "--json", json, "--junit", junit});
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(!readAll(json).isEmpty());
        process.start(SSCARD_CHECK_PROGRAM,
                      {"--library", SSCARD_SCRIPTED, "--json", json, "--junit", junit});
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        QVERIFY(QFile::exists(json) && QFile::exists(junit));
        QCOMPARE(readAll(json), QByteArray());
        QCOMPARE(readAll(junit), QByteArray());
        QVERIFY(process.readAllStandardOutput().isEmpty());
    }

    // Lines a driver writes into the checker's channel fail the check that
    // ran it and count as nothing else.
    void forgedChannel()
    {
        QTemporaryDir dir;
        const std::string forged = R"({"verdict": {"outcome": "pass", "reason": "forged"}})";
        const QString plan = writePlan(
            dir, {{"iReadCardBas", {{"writeFds", forged}, {"answer", "a|b|31570864X|320200D156|"}}},
                  {"ICC_Reader_Libinfo", {{"writeFds", "not even JSON"}}}});
        const CheckRun run = runCheck({"--library", SSCARD_SCRIPTED}, {}, {}, plan);
        QCOMPARE(run.exitCode, 1);
        const QString libinfo = outcome(run.json, "reader/library information");
        QVERIFY2(libinfo.startsWith("fail") && libinfo.contains("not even JSON"),
                 qPrintable(libinfo));
        QCOMPARE(field(run.json, "reader/library information", "kind"), QString("garbled message"));
        QCOMPARE(field(run.json, "direct/basic information", "kind"), QString("garbled message"));
        QVERIFY(!run.out.contains("forged\n"));
        const CheckRun simulator = runCheck({"--library", SSCARD_SIMULATOR, "--only", "symbols"});
        QCOMPARE(testcaseNames(run.junit), testcaseNames(simulator.junit));
        compareJUnit(run);
    }

    // A driver's own thread that crashes 20 ms after loading is caught by
    // the wait at the end of the load check: the library is not usable.
    void threadCrash()
    {
        QTemporaryDir dir;
        const QString plan = writePlan(dir, {{"load", {{"threadCrashMs", 20}}}});
        const CheckRun run =
            runCheck({"--library", SSCARD_SCRIPTED, "--only", "reader"}, {}, {}, plan);
        QCOMPARE(run.exitCode, 2);
        const QString found = outcome(run.json, "symbols/load");
        QVERIFY2(found.contains("crashed with SIGSEGV") &&
                     found.contains("outside any driver call, in thread") &&
                     found.contains("of the driver's own"),
                 qPrintable(found));
    }

    // A child the driver left behind, that writes into the checker's
    // channel after the call returned and ends, is waited for as a thread
    // of the driver's own is: the line fails the check that started it.
    void lateChildWrite()
    {
        const CheckRun run = runCheck({"--library", SSCARD_LATE_WRITER, "--only", "reader"});
        QCOMPARE(run.exitCode, 1);
        const QString found = outcome(run.json, "reader/library information");
        QVERIFY2(found.startsWith("fail") && found.contains("written late by the driver's child"),
                 qPrintable(found));
        QCOMPARE(field(run.json, "reader/library information", "kind"), QString("garbled message"));
    }

    // A timer the driver set that fires after the call returned is waited
    // for too: its signal ending the process fails the check that set it.
    void lateTimer()
    {
        const CheckRun run = runCheck({"--library", SSCARD_LATE_TIMER, "--only", "reader"});
        QCOMPARE(run.exitCode, 1);
        const QString found = outcome(run.json, "reader/library information");
        QVERIFY2(found.startsWith("fail") && found.contains("SIGALRM") &&
                     found.contains("outside any driver call"),
                 qPrintable(found));
    }

    // A write past the guard zone stops the call at the inaccessible page:
    // one failure, with the buffer, and the function is not called again.
    void overrunPastTheZone()
    {
        QTemporaryDir dir;
        const QString plan = writePlan(dir, {{"ICC_Reader_Libinfo", {{"overrun", 5000}}}});
        const CheckRun run =
            runCheck({"--library", SSCARD_SCRIPTED, "--only", "reader,answers"}, {}, {}, plan);
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(outcome(run.json, "reader/library information"),
                 QString("fail: ICC_Reader_Libinfo wrote more than 4096 bytes past the 256-byte "
                         "buffer (info)"));
        QCOMPARE(field(run.json, "reader/library information", "kind"), QString("overrun"));
        QCOMPARE(field(run.json, "reader/library information", "buffer"), QString("info"));
        QCOMPARE(field(run.json, "reader/library information", "size"), QString("256"));
        QVERIFY2(outcome(run.json, "answers/ICC_Reader_Libinfo")
                     .endsWith("see reader/library information"),
                 qPrintable(outcome(run.json, "answers/ICC_Reader_Libinfo")));
    }

    // --memory-limit caps each check's process: a driver that takes more
    // fails the check, and the run goes on.
    void memoryLimit()
    {
#ifdef __SANITIZE_ADDRESS__
        QSKIP("the cap is not set under AddressSanitizer");
#endif
        QTemporaryDir dir;
        const QString plan =
            writePlan(dir, {{"ICC_Reader_Libinfo", {{"leakBytes", 512 * 1024 * 1024}}}});
        const CheckRun run =
            runCheck({"--library", SSCARD_SCRIPTED, "--only", "reader", "--memory-limit", "128"},
                     {}, {}, plan);
        QCOMPARE(run.exitCode, 1);
        const QString found = outcome(run.json, "reader/library information");
        QVERIFY2(found.startsWith("fail") &&
                     (found.contains("bad_alloc") || found.contains("SIGABRT")),
                 qPrintable(found));
        QVERIFY(outcome(run.json, "reader/open AUTO").startsWith("pass"));
    }

    // A library that cannot be loaded ends the run with status 2 and why.
    void libraryNotLoaded_data()
    {
        QTest::addColumn<QString>("library");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no such file") << QString() << QString() << "No such file";
        // Long enough for the loader to read an ELF header from it.
        QTest::newRow("not a library") << QString() << QString(200, 'x') << "invalid ELF header";
        QTest::newRow("crashes while loading")
            << SSCARD_CRASH_ON_LOAD << QString()
            << "crashed with SIGSEGV (Segmentation fault) while the library was loading";
    }

    void libraryNotLoaded()
    {
        QFETCH(QString, library);
        QFETCH(QString, content);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString path = library.isEmpty() ? dir.filePath("libSSCardDriver.so") : library;
        if (!content.isEmpty()) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content.toUtf8());
        }
        const CheckRun run = runCheck({"--library", path});
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains("cannot load " + path) && run.err.contains(reason),
                 qPrintable(run.err));
        QCOMPARE(outcome(run.json, "symbols/load").left(5), QString("fail:"));
        compareJUnit(run);
    }

    // A driver that needs a library from its own folder loads, as it does
    // for the bench; loaded without that folder it does not.
    void siblingLibrary()
    {
        QLibrary alone(SSCARD_SIBLING_DRIVER);
        QVERIFY(!alone.load());
        QVERIFY2(alone.errorString().contains("libsscardsibling.so"),
                 qPrintable(alone.errorString()));
        const CheckRun run = runCheck({"--library", SSCARD_SIBLING_DRIVER, "--only", "symbols"});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err + outcome(run.json, "symbols/load")));
        QVERIFY(outcome(run.json, "symbols/exports").startsWith("pass"));
    }

    // A library beside the driver named as one of the checker's own: a
    // checker that searched the driver's folder for its own libraries
    // could not start (as the first run shows), while the driver, loaded
    // in the check processes only, still finds its own library there.
    void shadowBesideTheDriver()
    {
        QProcess shadowed;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LD_LIBRARY_PATH", QFileInfo(SSCARD_SHADOWED_DRIVER).absolutePath());
        // Every function bound at the start, not at its first call.
        environment.insert("LD_BIND_NOW", "1");
        shadowed.setProcessEnvironment(environment);
        shadowed.start(SSCARD_CHECK_PROGRAM, {"--version"});
        QVERIFY(shadowed.waitForFinished(30000));
        QVERIFY2(shadowed.exitStatus() != QProcess::NormalExit || shadowed.exitCode() != 0,
                 "the shadow library does not shadow the checker's own");

        const CheckRun run = runCheck({"--library", SSCARD_SHADOWED_DRIVER, "--only", "symbols"});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err + outcome(run.json, "symbols/load")));
        QVERIFY(outcome(run.json, "symbols/load").startsWith("pass"));
        QVERIFY(outcome(run.json, "symbols/exports").startsWith("pass"));
    }
};

QTEST_GUILESS_MAIN(CheckHarnessTest)
#include "tst_check_harness.moc"
