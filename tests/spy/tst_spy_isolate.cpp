// The spy with its driver in a host process (SSCARD_SPY_ISOLATE=1, as
// sscard-spy --isolate runs it), in front of the scripted driver: a driver
// that crashes, ends its process, writes past even the guard zone or never
// returns fails that one call with the bench's own status and a message in
// the caller's buffer, the next call answers from a fresh host, reader
// handles of the dead host are refused, and a driver that keeps its
// contract is seen exactly as in process.
#include "benchstatus.h"
#include "callbyname.h"
#include "faultyanswers.h"
#include "fencedbuffer.h"
#include "spytest.h"

#include <QtTest>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <cstring>
#include <fstream>
#include <thread>

using Json = nlohmann::json;
using spytest::readAll;
using spytest::Run;
using spytest::run;

namespace {

// One call with fenced caller buffers: its status and what the caller's
// buffer holds (bytes in hexadecimal).
struct Answer
{
    int status = 0;
    QByteArray text;
};

Answer call(const QString &function, std::int64_t handle = 1)
{
    spytest::Inputs inputs;
    inputs.handle = handle;
    const auto *row = sscard::contract::find(function.toStdString());
    const auto *answer = row->answerBuffer();
    sscard::kit::FencedBuffer buffer(answer != nullptr ? answer->size : 1);
    int length = 0;
    spytest::Outputs outputs;
    const bool bytes = answer != nullptr && answer->kind == sscard::contract::Kind::BytesOut;
    if (bytes)
        outputs.bytes = buffer.data();
    else if (answer != nullptr)
        outputs.text = buffer.text();
    outputs.length = &length;
    Answer result;
    result.status = spytest::callByName(function.toStdString(), inputs, outputs);
    if (bytes)
        result.text = QByteArray(reinterpret_cast<const char *>(buffer.data()),
                                 std::max(0, std::min(result.status, int(buffer.size()))))
                          .toHex()
                          .toUpper();
    else if (answer != nullptr)
        result.text = QByteArray(buffer.text(), int(::strnlen(buffer.text(), buffer.size())));
    return result;
}

} // namespace

class SpyIsolateTest : public QObject
{
    Q_OBJECT

    spytest::TestFiles files;
    std::string logPath;
    std::string planPath;
    std::streamoff logRead = 0;

    void usePlan(const Json &plan) { std::ofstream(planPath) << plan.dump(); }

    // The records written since the last look, the spy's own lines with them.
    std::vector<Json> newRecords()
    {
        std::vector<Json> records;
        std::ifstream log(logPath);
        if (!log)
            return records; // nothing recorded yet
        log.seekg(logRead);
        std::string line;
        while (std::getline(log, line))
            records.push_back(Json::parse(line));
        log.clear();
        log.seekg(0, std::ios::end);
        logRead = log.tellg();
        return records;
    }

    static std::vector<Json> calls(const std::vector<Json> &records)
    {
        std::vector<Json> found;
        for (const Json &record : records)
            if (record.contains("function"))
                found.push_back(record);
        return found;
    }

    // The host processes the spy said it forwards to.
    static QList<qint64> hosts(const std::vector<Json> &records)
    {
        QList<qint64> pids;
        static const QRegularExpression started("in host process (\\d+)");
        for (const Json &record : records)
            if (record.contains("spy")) {
                const auto match =
                    started.match(QString::fromStdString(record.at("spy").get<std::string>()));
                if (match.hasMatch())
                    pids << match.captured(1).toLongLong();
            }
        return pids;
    }

    // The folders of a line "LD_LIBRARY_PATH=a:b", each resolved.
    static QStringList canonicalFolders(const QString &line)
    {
        QStringList folders;
        if (!line.startsWith("LD_LIBRARY_PATH="))
            return folders;
        for (const QString &folder : line.mid(int(std::strlen("LD_LIBRARY_PATH="))).split(':'))
            folders << (QFileInfo(folder).canonicalFilePath().isEmpty()
                            ? folder
                            : QFileInfo(folder).canonicalFilePath());
        return folders;
    }

    static bool running(qint64 pid)
    {
        // A zombie has no memory left to show.
        QFile status(QString("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly))
            return false;
        return !status.readAll().contains("State:\tZ");
    }

    static qint64 parentOf(qint64 pid)
    {
        QFile status(QString("/proc/%1/status").arg(pid));
        status.open(QIODevice::ReadOnly);
        static const QRegularExpression parent("PPid:\\s+(\\d+)");
        return parent.match(QString::fromUtf8(status.readAll())).captured(1).toLongLong();
    }

    QProcessEnvironment plannedEnvironment(const Json &plan)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("SSCARD_SCRIPTED_PLAN", files.planFile(plan));
        for (const char *variable :
             {sscard::spy::kIsolateVariable, sscard::spy::kCallTimeoutVariable,
              sscard::spy::kTargetVariable, sscard::spy::kLogVariable,
              sscard::spy::kFormatVariable})
            environment.remove(variable);
        return environment;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(files.isValid());
        logPath = files.path("calls.jsonl").toStdString();
        planPath = files.path("plan.json").toStdString();
        qputenv(sscard::spy::kIsolateVariable, "1");
        qunsetenv(sscard::spy::kCallTimeoutVariable);
        spytest::spyInThisProcess(SCRIPTED_DRIVER, logPath, planPath);
    }

    // The host's death, or a reply from it that does not decode, fails the
    // call it came in; the record has a line for it, and the next call is
    // answered by a fresh host.
    void hostDeathFailsItsCall_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("note");

        QTest::newRow("crash") << "iReloadPIN" << QByteArray(R"({"crash":true})")
                               << "sscard-spy: the driver crashed with SIGSEGV in iReloadPIN; "
                                  "the next call starts a fresh host process"
                               << "the driver crashed with SIGSEGV";
        QTest::newRow("overrun past the guard zone and the page")
            << "iReadCardBas" << QByteArray(R"({"answer":"abc","overrun":9000})")
            << "sscard-spy: the driver crashed with SIGSEGV in iReadCardBas; "
               "the next call starts a fresh host process"
            << "the driver crashed with SIGSEGV";
        QTest::newRow("exit") << "iDoDebit" << QByteArray(R"({"exit":3})")
                              << "sscard-spy: the driver ended its host process with exit "
                                 "status 3 in iDoDebit; the next call starts a fresh host process"
                              << "the driver ended its host process with exit status 3";
        QTest::newRow("crash after a fork")
            << "iReloadPIN" << QByteArray(R"({"forkHolder":true,"crash":true})")
            << "sscard-spy: the driver crashed with SIGSEGV in iReloadPIN; "
               "the next call starts a fresh host process"
            << "the driver crashed with SIGSEGV";
        QTest::newRow("garbled reply")
            << "iReadCardBas" << QByteArray(R"({"forgeReply":true})")
            << "sscard-spy: garbled reply from the host in iReadCardBas; its host process was "
               "stopped, and the next call starts a fresh one"
            << "garbled reply from the host";
        QTest::newRow("crash without a text buffer")
            << "ICC_Reader_GetStatus" << QByteArray(R"({"crash":true})") << QString()
            << "the driver crashed with SIGSEGV";
    }

    void hostDeathFailsItsCall()
    {
        QFETCH(QString, function);
        QFETCH(QByteArray, entry);
        QFETCH(QString, message);
        QFETCH(QString, note);
#ifdef __SANITIZE_ADDRESS__
        // The sanitizer's memset checks the page the overrun meets and ends
        // the host with a report and an exit of its own, before the fault.
        if (QByteArray(QTest::currentDataTag()).startsWith("overrun"))
            QSKIP("AddressSanitizer ends the host before the page does");
#endif
        usePlan(Json::object());
        QCOMPARE(call("ICC_Reader_Libinfo").status, 0);
        const QList<qint64> before = hosts(newRecords());

        usePlan({{function.toStdString(), Json::parse(entry.toStdString())}});
        QElapsedTimer timer;
        timer.start();
        const Answer failed = call(function);
        // Not when a child the driver forked lets go of the host's descriptors.
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(failed.status, sscard::contract::kStatusHostDied);
        QCOMPARE(QString::fromUtf8(failed.text), message);
        const std::vector<Json> failure = calls(newRecords());
        QCOMPARE(failure.size(), std::size_t(1));
        QCOMPARE(failure.front().at("function").get<std::string>(), function.toStdString());
        QCOMPARE(failure.front().at("status").get<int>(), sscard::contract::kStatusHostDied);
        QCOMPARE(failure.front().at("notes"), Json::array({note.toStdString()}));
        QVERIFY(failure.front().contains("microseconds"));

        usePlan(Json::object());
        const Answer next = call("iReadCardBas");
        QCOMPARE(next.status, 0);
        QCOMPARE(next.text, QByteArray("iReadCardBas"));
        const QList<qint64> after = hosts(newRecords());
        QCOMPARE(after.size(), 1);
        QVERIFY(!before.contains(after.front()));
        QVERIFY(running(after.front()));
        QCOMPARE(parentOf(after.front()), qint64(QCoreApplication::applicationPid()));
    }

    // The host's guard zone, as the spy's in process: an answer that writes
    // into it or leaves no terminator is contained, cut and noted.
    void faultyAnswersContained_data()
    {
        spytest::faultyAnswers_data();
    }

    void faultyAnswersContained()
    {
        spytest::checkFaultyAnswer([this](const Json &plan) { usePlan(plan); },
                                   [this] { return calls(newRecords()); });
    }

    // A handle the dead host opened means nothing to the fresh one: refused,
    // with the reason, until the reader is opened again.
    void staleReaderHandleRefused()
    {
        const std::int64_t handle = 7;
        usePlan({{"ICC_Reader_Open", {{"status", 7}}}});
        QCOMPARE(call("ICC_Reader_Open").status, 7);
        QCOMPARE(call("ICC_Reader_GetDevID", handle).status, 0);
        usePlan(
            {{"ICC_Reader_GetStatus", {{"crash", true}}}, {"ICC_Reader_Open", {{"status", 7}}}});
        QCOMPARE(call("ICC_Reader_GetStatus", handle).status, sscard::contract::kStatusHostDied);
        newRecords();

        const Answer refused = call("ICC_Reader_GetDevID", handle);
        QCOMPARE(refused.status, sscard::contract::kStatusStaleReaderHandle);
        QCOMPARE(QString::fromUtf8(refused.text),
                 "sscard-spy: reader handle 7 was opened in a driver host process that is gone "
                 "(the driver crashed with SIGSEGV in ICC_Reader_GetStatus); open the reader "
                 "again");
        QCOMPARE(call("ICC_Reader_PowerOff", handle).status,
                 sscard::contract::kStatusStaleReaderHandle);
        const std::vector<Json> records = calls(newRecords());
        QCOMPARE(records.size(), std::size_t(2));
        QCOMPARE(records.front().at("notes"),
                 Json::array({"reader handle from before a host restart"}));

        // Another handle was never the dead host's: passed on as it is.
        QCOMPARE(call("ICC_Reader_GetDevID", handle + 1).status, 0);

        QCOMPARE(call("ICC_Reader_Open").status, 7);
        const Answer reopened = call("ICC_Reader_GetDevID", handle);
        QCOMPARE(reopened.status, 0);
        QCOMPARE(reopened.text, QByteArray("ICC_Reader_GetDevID"));
    }

    // The host outlives a thread of the program's that started it: the
    // reader opened there is still open, from the same host.
    void hostOutlivesTheThreadThatStartedIt()
    {
        usePlan({{"ICC_Reader_Open", {{"status", 5}}}});
        // A host of the test's main thread, if any, is ended first.
        QCOMPARE(call("ICC_Reader_GetStatus", 5).status, 0);
        usePlan(
            {{"ICC_Reader_GetStatus", {{"crash", true}}}, {"ICC_Reader_Open", {{"status", 5}}}});
        QCOMPARE(call("ICC_Reader_GetStatus", 5).status, sscard::contract::kStatusHostDied);
        usePlan({{"ICC_Reader_Open", {{"status", 5}}}});
        newRecords();

        std::thread([] { QCOMPARE(call("ICC_Reader_Open").status, 5); }).join();
        const QList<qint64> started = hosts(newRecords());
        QCOMPARE(started.size(), 1);
        QTest::qWait(300);
        QVERIFY(running(started.front()));
        const Answer answer = call("ICC_Reader_GetDevID", 5);
        QCOMPARE(answer.status, 0);
        QCOMPARE(answer.text, QByteArray("ICC_Reader_GetDevID"));
        QVERIFY(hosts(newRecords()).isEmpty());
    }

    // Every function through the launcher with and without --isolate: the
    // same answers to the program, the same record but for times and ids;
    // and so for a driver that lacks a function.
    void sameAsInProcess_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("contract-keeping driver") << SCRIPTED_DRIVER;
        QTest::newRow("driver without iDoDebit") << SCRIPTED_WITHOUT_DEBIT;
    }

    void sameAsInProcess()
    {
        QFETCH(QString, target);
        QStringList functions;
        for (const auto &function : sscard::contract::functions())
            functions << QString::fromUtf8(function.name.data(), int(function.name.size()));
        const Json plan = {{"ICC_Reader_Open", {{"answer", "USB1"}}},
                           {"ICC_Reader_PowerOn", {{"answerHex", "3B8F8001804F0CA0"}}},
                           {"ICC_Reader_Application",
                            {{"answerHex", "0102030405060708"
                                           "9000"}}},
                           {"ICC_Reader_GetStatus", {{"status", -2}}},
                           {"iDoDebit", {{"status", -5}, {"answer", "扣款失败"}}},
                           {"iReadCard", {{"calls", "iReadCardBas"}, {"answer", "|own"}}}};
        QString outputs[2];
        std::vector<Json> records[2];
        for (const bool isolate : {false, true}) {
            const QString log = files.newFile("same.jsonl");
            QStringList arguments{SPY_LAUNCHER, "-o", log, "--jsonl", "--target", target};
            if (isolate)
                arguments << "--isolate";
            const Run result =
                run(arguments + QStringList{SPY_CALL} + functions, plannedEnvironment(plan));
            QVERIFY2(result.exitCode == 0, qPrintable(result.err));
            outputs[isolate] = result.out;
            std::ifstream file(log.toStdString());
            std::string line;
            while (std::getline(file, line)) {
                Json record = Json::parse(line);
                if (!record.contains("function"))
                    continue;
                for (const char *varying : {"time", "thread", "microseconds"})
                    record.erase(varying);
                records[isolate].push_back(record);
            }
        }
        QCOMPARE(outputs[0].count('\n'), functions.size());
        QCOMPARE(outputs[1], outputs[0]);
        QCOMPARE(records[0].size(), std::size_t(functions.size()));
        for (std::size_t i = 0; i < records[0].size(); ++i)
            QCOMPARE(QString::fromStdString(records[1][i].dump()),
                     QString::fromStdString(records[0][i].dump()));
    }

    // With --call-timeout a call that never returns fails once the limit
    // has passed, and the next call is answered; a slow call within the
    // limit is not cut short.
    void callTimeLimit()
    {
        const Run result =
            run({SPY_LAUNCHER, "--isolate", "--call-timeout", "2", "--target", SCRIPTED_DRIVER,
                 SPY_CALL, "iReadCard", "iUnblockPIN", "iReadCardBas"},
                plannedEnvironment(
                    {{"iReadCard", {{"delayMs", 1200}}}, {"iUnblockPIN", {{"hang", true}}}}));
        QVERIFY2(result.exitCode == 0, qPrintable(result.err));
        QCOMPARE(result.out.split('\n'),
                 QStringList({"iReadCard 0 iReadCard",
                              "iUnblockPIN -9011 sscard-spy: iUnblockPIN did not return within "
                              "the 2 s time limit (--call-timeout); its host process was "
                              "stopped, and the next call starts a fresh one",
                              "iReadCardBas 0 iReadCardBas", ""}));
        QVERIFY2(result.milliseconds < 5000, qPrintable(QString::number(result.milliseconds)));
        static const QRegularExpression timedOut(
            R"(iUnblockPIN\(cardType=3, checkInfo="AA\|"\) -> -9011: "[^\n]*" \((\d+) us\) )"
            R"(\[note: no answer within the 2 s time limit\])");
        const QRegularExpressionMatch line = timedOut.match(result.err);
        QVERIFY2(line.hasMatch(), qPrintable(result.err));
        QVERIFY2(line.captured(1).toLongLong() >= 2000000, qPrintable(line.captured(0)));
    }

    // The host ends with the program: at its exit, and when it is killed
    // while the driver is in a call that never returns.
    void hostEndsWithTheProgram_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::newRow("program exits") << false;
        QTest::newRow("program killed in a call") << true;
    }

    void hostEndsWithTheProgram()
    {
        QFETCH(bool, killed);
        const QString log = files.newFile("ends.log");
        QFile(log).open(QIODevice::WriteOnly);
        QProcess program;
        program.setProcessEnvironment(plannedEnvironment({{"iUnblockPIN", {{"hang", true}}}}));
        program.start(SPY_LAUNCHER, {"-o", log, "--isolate", "--target", SCRIPTED_DRIVER, SPY_CALL,
                                     "iReadCardBas", killed ? "iUnblockPIN" : "iReadCard"});
        QVERIFY(program.waitForStarted());
        qint64 host = 0;
        static const QRegularExpression started("in host process (\\d+)");
        QTRY_VERIFY_WITH_TIMEOUT((host = started.match(readAll(log)).captured(1).toLongLong()) > 0,
                                 20000);
        if (killed) {
            QTRY_VERIFY_WITH_TIMEOUT(readAll(log).contains("iReadCardBas(cardType=3) -> 0"), 20000);
            QTest::qWait(200);
            QVERIFY(running(host));
            ::kill(pid_t(program.processId()), SIGKILL);
        }
        QVERIFY(program.state() == QProcess::NotRunning || program.waitForFinished(20000));
        QTRY_VERIFY_WITH_TIMEOUT(!running(host), 5000);
    }

    // The window on a driver that crashes and one that hangs: both show as
    // failures in the output field, and the window answers the next click.
    void windowGoesOn()
    {
        QProcessEnvironment environment = plannedEnvironment(
            {{"iReloadPIN", {{"crash", true}}}, {"iUnblockPIN", {{"hang", true}}}});
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        const Run result = run({SPY_LAUNCHER, "--isolate", "--call-timeout", "2", "--target",
                                SCRIPTED_DRIVER, ISOLATE_WINDOW},
                               environment);
        QVERIFY2(result.exitCode == 0, qPrintable(result.out + result.err));
        QVERIFY2(result.out.contains("Totals: 4 passed, 0 failed"), qPrintable(result.out));
    }

    // The target's libraries from its own folder, which it finds through no
    // search path of its own, are loaded with it.
    // The target's libraries from its own folder, which it finds through no
    // search path of its own, are loaded with it in the host; the program,
    // which never loads the driver, does not search that folder.
    void targetWithLibrariesBesideIt()
    {
        const Run result = run({SPY_LAUNCHER, "--isolate", "--target", DRIVER_WITH_SIBLING,
                                SPY_CALL, "iReadCardBas", "env:LD_LIBRARY_PATH"},
                               plannedEnvironment(Json::object()));
        QVERIFY2(result.exitCode == 0, qPrintable(result.err));
        const QStringList lines = result.out.split('\n');
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0], QString("iReadCardBas 0 iReadCardBas"));
        const QStringList searched = canonicalFolders(lines[1]);
        QVERIFY2(!searched.isEmpty(), qPrintable(lines[1]));
        QVERIFY2(!searched.contains(QFileInfo(DRIVER_WITH_SIBLING).canonicalPath()),
                 qPrintable(lines[1]));
    }

    void versionedProgramRunsOnlyItsHost_data()
    {
        QTest::addColumn<bool>("impostor");
        QTest::newRow("the link's folder left gone") << false;
        QTest::newRow("the link's folder made again by another") << true;
    }

    // A program that asks for the driver under a versioned name loads the
    // spy through a link in a folder of its own, which the spy removes once
    // loaded; anyone may make a folder of that name again.  The calls go to
    // the host beside the spy's own file all the same, the program's search
    // path keeps neither that folder nor the target's, and an impostor's
    // host put there never runs.
    void versionedProgramRunsOnlyItsHost()
    {
        QFETCH(bool, impostor);
        const QString temporary = files.newFile("tmp");
        QVERIFY(QDir().mkdir(temporary));
        const QString go = files.newFile("go");
        const QString impostorRan = files.newFile("impostor-ran");
        QProcessEnvironment environment = plannedEnvironment(Json::object());
        environment.insert("TMPDIR", temporary);
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(SPY_LAUNCHER, {"--isolate", SPY_CALL_VERSIONED, "wait:" + go, "iReadCardBas",
                                     "ICC_Reader_Version", "env:LD_LIBRARY_PATH"});
        QVERIFY(process.waitForStarted());

        // The link, as the program was started with it, once the spy has
        // removed it.
        const QString environ = QString("/proc/%1/environ").arg(process.processId());
        const QString exe = QString("/proc/%1/exe").arg(process.processId());
        const QString program = QFileInfo(SPY_CALL_VERSIONED).canonicalFilePath();
        QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(exe).canonicalFilePath(), program, 30000);
        QFile initial(environ);
        QVERIFY(initial.open(QIODevice::ReadOnly));
        QString link;
        for (const QByteArray &variable : initial.readAll().split('\0'))
            if (variable.startsWith(QByteArray(sscard::spy::kAliasVariable) + "="))
                link = QString::fromUtf8(
                    variable.mid(int(std::strlen(sscard::spy::kAliasVariable)) + 1));
        QVERIFY2(link.startsWith(temporary + "/sscard-spy-"), qPrintable(link));
        const QString linkFolder = QFileInfo(link).path();
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(linkFolder), 30000);

        if (impostor) {
            QVERIFY(QDir().mkdir(linkFolder));
            QFile host(linkFolder + "/sscard-spy-host");
            QVERIFY(host.open(QIODevice::WriteOnly));
            host.write("#!/bin/sh\ntouch '" + impostorRan.toUtf8() + "'\n");
            host.close();
            QVERIFY(host.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        QFile(go).open(QIODevice::WriteOnly);
        QVERIFY(process.waitForFinished(60000));
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
                 qPrintable(err));
        QVERIFY(!QFileInfo::exists(impostorRan));
        const QStringList lines = out.split('\n');
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[0], QString("iReadCardBas 0 iReadCardBas"));
        QVERIFY2(lines[1].startsWith("ICC_Reader_Version 0 "), qPrintable(lines[1]));
        QVERIFY2(err.contains("in host process "), qPrintable(err));
        const QStringList searched = canonicalFolders(lines[2]);
        QVERIFY2(!searched.isEmpty(), qPrintable(lines[2]));
        QVERIFY2(!lines[2].contains(linkFolder), qPrintable(lines[2]));
        const QString targetFolder = QFileInfo(QFileInfo(SPY_CALL_VERSIONED).absolutePath() +
                                               "/../lib/fixtures/scripted-so2/libSSCardDriver.so.2")
                                         .canonicalPath();
        QVERIFY(!targetFolder.isEmpty());
        QVERIFY2(!searched.contains(targetFolder), qPrintable(lines[2]));
    }

    // The spy found through a folder of LD_LIBRARY_PATH relative to the
    // working folder the program started in: the program changes folder
    // before its first call, into one holding an impostor's host at that
    // same relative place, and the calls still go to the spy's own host.
    void relativeLibraryPathRunsItsHost()
    {
        const QFileInfo spy(SPY_LIBRARY);
        const QString elsewhere = files.newFile("elsewhere");
        const QString impostorRan = files.newFile("impostor-ran");
        const QString impostorFolder = elsewhere + "/" + spy.dir().dirName();
        QVERIFY(QDir().mkpath(impostorFolder));
        QFile host(impostorFolder + "/sscard-spy-host");
        QVERIFY(host.open(QIODevice::WriteOnly));
        host.write("#!/bin/sh\ntouch '" + impostorRan.toUtf8() + "'\n");
        host.close();
        QVERIFY(host.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        QProcessEnvironment environment = plannedEnvironment(Json::object());
        environment.insert("LD_LIBRARY_PATH", spy.dir().dirName());
        environment.insert(sscard::spy::kTargetVariable, SCRIPTED_DRIVER);
        environment.insert(sscard::spy::kIsolateVariable, "1");
        QProcess process;
        process.setProcessEnvironment(environment);
        QDir started = spy.dir();
        QVERIFY(started.cdUp());
        process.setWorkingDirectory(started.path());
        process.start(SPY_CALL, {"cd:" + elsewhere, "iReadCardBas"});
        QVERIFY(process.waitForFinished(60000));
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(!QFileInfo::exists(impostorRan));
        QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()),
                 QString("iReadCardBas 0 iReadCardBas\n"));
        QVERIFY2(err.contains("in host process "), qPrintable(err));
    }

    // A spy without its host beside it fails every call, saying so.
    void hostMissing()
    {
        const QString folder = files.path("spy-without-host");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::copy(SPY_LIBRARY, folder + "/libSSCardDriver.so"));
        QProcessEnvironment environment = plannedEnvironment(Json::object());
        environment.insert("LD_LIBRARY_PATH", folder);
        environment.insert(sscard::spy::kTargetVariable, SCRIPTED_DRIVER);
        environment.insert(sscard::spy::kIsolateVariable, "1");
        const Run result = run({SPY_CALL, "iReadCardBas", "ICC_Reader_Close"}, environment);
        QVERIFY2(result.exitCode == 0, qPrintable(result.err));
        QCOMPARE(result.out, "iReadCardBas -9013 sscard-spy: the driver's host process could not "
                             "be started: there is no sscard-spy-host beside the spy in " +
                                 folder + "\nICC_Reader_Close -9013 \n");
    }

    void launcherOptions_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("error");
        QTest::newRow("time limit without isolation")
            << QStringList{"--call-timeout", "2"}
            << "sscard-spy: --call-timeout needs --isolate: only a host process can be stopped\n";
        QTest::newRow("time limit of no seconds")
            << QStringList{"--isolate", "--call-timeout", "0"}
            << "sscard-spy: --call-timeout needs a number of seconds above 0, not 0\n";
        QTest::newRow("time limit no number")
            << QStringList{"--isolate", "--call-timeout", "2s"}
            << "sscard-spy: --call-timeout needs a number of seconds above 0, not 2s\n";
    }

    void launcherOptions()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, error);
        const Run result =
            run(QStringList{SPY_LAUNCHER} + options + QStringList{SPY_CALL, "iReadCardBas"},
                plannedEnvironment(Json::object()));
        QCOMPARE(result.exitCode, 2);
        QCOMPARE(result.out, QString());
        QCOMPARE(result.err, error);
    }
};

QTEST_GUILESS_MAIN(SpyIsolateTest)
#include "tst_spy_isolate.moc"
