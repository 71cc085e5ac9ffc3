// The record whatever ends the program and wherever it goes: programs run
// through sscard-spy in front of the scripted driver are crashed, hung and
// ended by each signal, exit from inside a call or end with _exit; the
// record goes into a broken pipe, a FIFO, a full file system; and the
// diffable form of two runs is the same file.
#include "spytest.h"

#include <QtTest>

#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using Json = nlohmann::json;
using spytest::readAll;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true; // a fault ends in the sanitizer's report, not by the signal
#else
constexpr bool kSanitized = false;
#endif

struct Ending
{
    bool signaled = false;
    int value = -1; // the exit status, or the signal
};

// Runs command with standard output into out and standard error into the
// descriptor err; whileRunning gets the process number.
Ending runToTheEnd(const QStringList &command, const QProcessEnvironment &environment,
                   const QString &out, int err, const std::function<void(pid_t)> &whileRunning = {})
{
    std::vector<std::string> arguments;
    for (const QString &argument : command)
        arguments.push_back(argument.toStdString());
    std::vector<std::string> variables;
    for (const QString &variable : environment.toStringList())
        variables.push_back(variable.toStdString());
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (std::string &variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    const pid_t child = ::fork();
    if (child == 0) {
        const int output =
            ::open(out.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(output, 1);
        ::dup2(err, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (whileRunning)
        whileRunning(child);
    int status = 0;
    for (int waited = 0; waited < 600; ++waited) {
        if (::waitpid(child, &status, WNOHANG) == child)
            return WIFSIGNALED(status) ? Ending{true, WTERMSIG(status)}
                                       : Ending{false, WEXITSTATUS(status)};
        QThread::msleep(100);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return {};
}

bool waitForText(const QString &path, const QString &text)
{
    for (int waited = 0; waited < 300; ++waited) {
        if (readAll(path).contains(text))
            return true;
        QThread::msleep(20);
    }
    return false;
}

} // namespace

class SpyRecordTest : public QObject
{
    Q_OBJECT

    spytest::TestFiles files;
    int nullFd = -1;

    QProcessEnvironment withPlan(const QByteArray &plan)
    {
        const QString path = files.newFile("plan.json");
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(plan);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("SSCARD_SCRIPTED_PLAN", path);
        return environment;
    }

    static QStringList spied(const QString &log, const QStringList &calls,
                             const QStringList &options = {})
    {
        return QStringList{SPY_LAUNCHER, "-o", log} + options + QStringList{SPY_CALL} + calls;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(files.isValid());
        nullFd = ::open("/dev/null", O_WRONLY);
        QVERIFY(nullFd >= 0);
    }

    void cleanupTestCase() { ::close(nullFd); }

    void endings_data()
    {
        QTest::addColumn<QByteArray>("plan");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<int>("signal");      // sent once the last call has started; 0 for none
        QTest::addColumn<bool>("signaled");   // whether the program ends by a signal
        QTest::addColumn<int>("ending");      // that signal, or the exit status
        QTest::addColumn<QString>("line");    // the record's line for the last call
        QTest::addColumn<QString>("summary"); // the last call's row, empty for no summary

        const QByteArray hang = R"({"iUnblockPIN":{"hang":true}})";
        const QStringList hung{"iReadCardBas", "iUnblockPIN"};
        const QString unblock = R"(iUnblockPIN(cardType=3, checkInfo="AA|") -> )";
        QTest::newRow("crash in the call")
            << QByteArray(R"({"iReloadPIN":{"overrun":5000}})")
            << QStringList{"iReadCardBas", "iReloadPIN"} << 0 << true << SIGSEGV
            << R"(iReloadPIN(cardType=3, checkInfo="AA|") -> crashed: SIGSEGV)"
            << "iReloadPIN +1 +1 ";
        for (const int signal : {SIGTERM, SIGINT, SIGHUP})
            QTest::newRow(qPrintable(QString("hang ended by %1").arg(strsignal(signal))))
                << hang << hung << signal << true << signal
                << unblock + "did not return: ended by " +
                       (signal == SIGTERM  ? "SIGTERM"
                        : signal == SIGINT ? "SIGINT"
                                           : "SIGHUP") +
                       " after "
                << "iUnblockPIN +1 +1 ";
        QTest::newRow("hang ended by SIGKILL")
            << hang << hung << SIGKILL << true << SIGKILL
            << R"(] → iUnblockPIN(cardType=3, checkInfo="AA|"))" << QString();
        QTest::newRow("exit in the call")
            << QByteArray(R"({"iDoDebit":{"exit":3}})") << QStringList{"iReadCardBas", "iDoDebit"}
            << 0 << false << 3
            << R"(iDoDebit(cardType=3, checkInfo="AA|", debitInfo="AA|") -> did not return: the process exited after )"
            << "iDoDebit +1 +1 ";
        QTest::newRow("program calls exit")
            << QByteArray("{}") << QStringList{"iReadCardBas", "exit:4"} << 0 << false << 4
            << R"(iReadCardBas(cardType=3) -> 0: "AAAAAAAAAAAA")"
            << "iReadCardBas +1 +0 ";
        QTest::newRow("program calls _exit")
            << QByteArray("{}") << QStringList{"iReadCardBas", "_exit:5"} << 0 << false << 5
            << R"(iReadCardBas(cardType=3) -> 0: "AAAAAAAAAAAA")"
            << "iReadCardBas +1 +0 ";
    }

    // Every call has a line whatever ends the program, the summary follows
    // where the process can still write it, and the program ends as it
    // would have without the spy.
    void endings()
    {
        QFETCH(QByteArray, plan);
        QFETCH(QStringList, calls);
        QFETCH(int, signal);
        QFETCH(bool, signaled);
        QFETCH(int, ending);
        QFETCH(QString, line);
        QFETCH(QString, summary);
        const QString log = files.newFile("calls.log");
        const QString lastCall = calls.last();
        const Ending ended = runToTheEnd(
            spied(log, calls), withPlan(plan), files.newFile("out"), nullFd, [&](pid_t pid) {
                if (signal == 0)
                    return;
                QVERIFY2(waitForText(log, "] → " + lastCall + "("), qPrintable(readAll(log)));
                ::kill(pid, signal);
            });
        const QString record = readAll(log);
        if (kSanitized && signal == 0 && signaled) {
            QVERIFY2(ended.signaled || ended.value != 0, qPrintable(record));
        } else {
            QCOMPARE(ended.signaled, signaled);
            QCOMPARE(ended.value, ending);
        }
        QVERIFY2(record.contains(line), qPrintable(record));
        QVERIFY2(record.endsWith('\n'), qPrintable(record));
        if (summary.isEmpty()) {
            QVERIFY2(!record.contains("sscard-spy summary:"), qPrintable(record));
            return;
        }
        const QString table = record.section("sscard-spy summary: ", 1);
        QVERIFY2(table.contains(QRegularExpression("\n" + summary)), qPrintable(record));
    }

    // The same ending in JSON lines: the cut-short call is an object with
    // its fate, and every line parses.
    void endingInJsonLines()
    {
        const QString log = files.newFile("calls.jsonl");
        const Ending ended = runToTheEnd(
            spied(log, {"iUnblockPIN"}, {"--jsonl"}), withPlan(R"({"iUnblockPIN":{"hang":true}})"),
            files.newFile("out"), nullFd, [&](pid_t pid) {
                QVERIFY(waitForText(log, R"("calling":"iUnblockPIN")"));
                ::kill(pid, SIGTERM);
            });
        QVERIFY(ended.signaled && ended.value == SIGTERM);
        std::vector<Json> objects;
        for (const QString &text : readAll(log).split('\n', Qt::SkipEmptyParts))
            objects.push_back(Json::parse(text.toStdString()));
        QCOMPARE(objects.size(), std::size_t(4));
        QCOMPARE(objects[2].at("function").get<std::string>(), std::string("iUnblockPIN"));
        QVERIFY2(QString::fromStdString(objects[2].at("ended"))
                     .startsWith("did not return: ended by SIGTERM after "),
                 objects[2].dump().c_str());
        QCOMPARE(objects[3].at("summary")[0].at("failures").get<int>(), 1);
    }

    // sscard-spy … 2>&1 | head: the record on standard error meets a pipe
    // whose reader has gone, and the program still exits 0.
    void brokenPipeChangesNothing()
    {
        int ends[2];
        QVERIFY(::pipe(ends) == 0);
        ::close(ends[0]);
        const QString out = files.newFile("out");
        const Ending ended = runToTheEnd(
            {SPY_LAUNCHER, SPY_CALL, "iReadCardBas", "ICC_Reader_Libinfo", "iReadCardBas"},
            withPlan("{}"), out, ends[1]);
        ::close(ends[1]);
        QVERIFY2(!ended.signaled && ended.value == 0,
                 qPrintable(QString("signal %1, status %2").arg(ended.signaled).arg(ended.value)));
        QCOMPARE(readAll(out).count('\n'), 3);
    }

    void recordRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("FIFO without a reader") << "fifo"
                                               << "not a regular file";
        QTest::newRow("folder") << "folder"
                                << "Is a directory";
        QTest::newRow("link to the operator's file") << "symbolic link"
                                                     << "a symbolic link";
        QTest::newRow("dangling link") << "dangling link"
                                       << "a symbolic link";
        QTest::newRow("another user's file") << "other user's file"
                                             << "owned by another user (uid 65534)";
    }

    // Used without the launcher, a record that is no regular file of the
    // operator's own is refused at once with the reason, no call waits for
    // it, and nothing is written through it.
    void recordRefused()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        const QString path = files.newFile(kind);
        const QString victim = files.newFile("victim");
        const QString bait = files.newFile("bait");
        QFile(victim).open(QIODevice::WriteOnly);
        if (kind == "fifo") {
            QVERIFY(::mkfifo(path.toLocal8Bit().constData(), 0600) == 0);
        } else if (kind == "folder") {
            QVERIFY(QDir().mkdir(path));
        } else if (kind == "symbolic link") {
            QVERIFY(QFile::link(victim, path));
        } else if (kind == "dangling link") {
            QVERIFY(QFile::link(bait, path));
        } else {
            if (::geteuid() != 0)
                QSKIP("only root makes a file another user owns; CI runs as root");
            QFile(path).open(QIODevice::WriteOnly);
            QVERIFY(::chown(path.toLocal8Bit().constData(), 65534, 65534) == 0);
        }
        QProcessEnvironment environment = withPlan("{}");
        environment.insert("LD_LIBRARY_PATH", QFileInfo(SPY_LIBRARY).absolutePath());
        environment.insert(sscard::spy::kTargetVariable, SCRIPTED_DRIVER);
        environment.insert(sscard::spy::kLogVariable, path);
        const QString err = files.newFile("err");
        const int errFd = ::open(err.toLocal8Bit().constData(), O_WRONLY | O_CREAT, 0600);
        QElapsedTimer timer;
        timer.start();
        const Ending ended =
            runToTheEnd({SPY_CALL, "iReadCardBas"}, environment, files.newFile("out"), errFd);
        ::close(errFd);
        QVERIFY(timer.elapsed() < 10000);
        QVERIFY(!ended.signaled && ended.value == 0);
        const QString said = readAll(err);
        QVERIFY2(said.contains("sscard-spy: cannot write the record to " + path + ": " + reason +
                               "; writing it here"),
                 qPrintable(said));
        QVERIFY2(said.contains("] iReadCardBas(cardType=3) -> 0"), qPrintable(said));
        // And sscard-spy refuses it before the program runs.
        const QString launcherErr = files.newFile("err");
        const int launcherErrFd =
            ::open(launcherErr.toLocal8Bit().constData(), O_WRONLY | O_CREAT, 0600);
        const Ending refused = runToTheEnd(spied(path, {"iReadCardBas"}), environment,
                                           files.newFile("out"), launcherErrFd);
        ::close(launcherErrFd);
        QVERIFY(!refused.signaled && refused.value == 2);
        QVERIFY2(
            readAll(launcherErr).startsWith("sscard-spy: cannot record in " + path + ": " + reason),
            qPrintable(readAll(launcherErr)));
        QCOMPARE(QFileInfo(victim).size(), 0);
        QVERIFY(!QFileInfo::exists(bait));
        if (kind == "other user's file")
            QCOMPARE(QFileInfo(path).size(), 0);
    }

    // A new record is its owner's alone; one the previous run left without
    // a final newline gets one before this run's first line.
    void recordFile()
    {
        const QString log = files.newFile("calls.log");
        QVERIFY(
            runToTheEnd(spied(log, {"iReadCardBas"}), withPlan("{}"), files.newFile("out"), nullFd)
                .value == 0);
        struct stat status
        {
        };
        QVERIFY(::stat(log.toLocal8Bit().constData(), &status) == 0);
        QCOMPARE(status.st_mode & 0777, mode_t(0600));

        QFile cut(log);
        QVERIFY(cut.open(QIODevice::Append));
        cut.write("2026-12-18 12:00:00.000 [1] iReadCard(cardType=3, checkI");
        cut.close();
        QVERIFY(
            runToTheEnd(spied(log, {"iReadCardBas"}), withPlan("{}"), files.newFile("out"), nullFd)
                .value == 0);
        const QStringList lines = readAll(log).split('\n');
        const int cutLine = lines.indexOf(QRegularExpression(".*checkI$"));
        QVERIFY2(cutLine > 0 && lines[cutLine + 1].contains("] sscard-spy: forwarding to"),
                 qPrintable(readAll(log)));
    }

    // A file system that fills up: the record is said to be incomplete,
    // once, the program goes on unchanged, and the next run starts on a new
    // line.
    void fullFileSystem()
    {
        const QString mountPoint = files.path("small");
        QVERIFY(QDir().mkdir(mountPoint));
        if (::mount("tmpfs", mountPoint.toLocal8Bit().constData(), "tmpfs", 0, "size=64k") != 0)
            QSKIP(qPrintable("a small file system cannot be mounted here: " +
                             QString(strerror(errno))));
        const auto unmount =
            qScopeGuard([&] { ::umount2(mountPoint.toLocal8Bit().constData(), MNT_DETACH); });
        const QString log = mountPoint + "/calls.log";
        {
            QFile record(log);
            QVERIFY(record.open(QIODevice::WriteOnly));
            record.write("x\n");
        }
        const QString filler = mountPoint + "/filler";
        {
            QFile file(filler);
            QVERIFY(file.open(QIODevice::WriteOnly));
            const QByteArray block(1024, 'f');
            while (file.write(block) == block.size() && file.flush()) {
            }
        }
        QStringList calls;
        for (int i = 0; i < 60; ++i)
            calls << "iReadCardBas";
        const QString err = files.newFile("err");
        const int errFd = ::open(err.toLocal8Bit().constData(), O_WRONLY | O_CREAT, 0600);
        const QString out = files.newFile("out");
        const Ending ended = runToTheEnd(spied(log, calls), withPlan("{}"), out, errFd);
        ::close(errFd);
        QVERIFY(!ended.signaled && ended.value == 0);
        QCOMPARE(readAll(out).count("iReadCardBas 0 iReadCardBas\n"), 60);
        const QString said = readAll(err);
        QCOMPARE(said.count("sscard-spy: the record " + log + " is incomplete from "), 1);
        QVERIFY2(said.contains("No space left on device"), qPrintable(said));

        QVERIFY(QFile::remove(filler));
        QVERIFY(
            runToTheEnd(spied(log, {"iReadCardBas"}), withPlan("{}"), files.newFile("out"), nullFd)
                .value == 0);
        const QStringList lines = readAll(log).split('\n', Qt::SkipEmptyParts);
        const QStringList forwarding = lines.filter("sscard-spy: forwarding to");
        QCOMPARE(forwarding.size(), 2);
        QVERIFY2(QRegularExpression(R"(^\d{4}-\d\d-\d\d )").match(forwarding[1]).hasMatch(),
                 qPrintable(forwarding[1]));
    }

    void inClearSaidFirst_data()
    {
        QTest::addColumn<bool>("shown");
        QTest::addColumn<bool>("diffable");
        QTest::newRow("shown") << true << false;
        QTest::newRow("shown, diffable") << true << true;
        QTest::newRow("masked") << false << false;
    }

    // The spy used without the launcher, its driver isolated: the record's
    // first line says the data is in clear, before the first call's start
    // line, which comes before the host that loads the driver; a masked
    // record never says so.
    void inClearSaidFirst()
    {
        QFETCH(bool, shown);
        QFETCH(bool, diffable);
        const QString log = files.newFile("calls.log");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LD_LIBRARY_PATH", QFileInfo(SPY_LIBRARY).absolutePath());
        environment.insert(sscard::spy::kTargetVariable, SIMULATOR);
        environment.insert(sscard::spy::kLogVariable, log);
        environment.insert(sscard::spy::kIsolateVariable, sscard::spy::kSwitchOn);
        if (shown)
            environment.insert(sscard::spy::kCardholderDataVariable, sscard::spy::kShown);
        if (diffable)
            environment.insert(sscard::spy::kDiffableVariable, sscard::spy::kSwitchOn);
        const Ending ended =
            runToTheEnd({SPY_CALL, "iReadCardBas"}, environment, files.newFile("out"), nullFd);
        QVERIFY(!ended.signaled && ended.value == 0);
        const QString record = readAll(log);
        const QStringList lines = record.split('\n', Qt::SkipEmptyParts);
        QVERIFY2(lines.size() >= 3, qPrintable(record));
        const QString inClear = "sscard-spy: the cardholder's data is shown in clear";
        QCOMPARE(lines[0].endsWith(inClear), shown);
        QCOMPARE(lines[0] == inClear, shown && diffable);
        // The host's forwarding line says it again, as the one in process.
        QCOMPARE(lines.filter("the cardholder's data is shown in clear").size(), shown ? 2 : 0);
        QVERIFY2(lines[shown ? 1 : 0].contains("→ iReadCardBas("), qPrintable(record));
        QVERIFY2(record.contains(" in host process "), qPrintable(record));
    }

    void diffable_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("text") << QStringList{"--diffable"};
        QTest::newRow("JSON lines") << QStringList{"--diffable", "--jsonl"};
    }

    // Two runs of the same calls on the simulator give the same file: no
    // times, durations or thread numbers, the summary's counts only.
    void diffable()
    {
        QFETCH(QStringList, options);
        const QStringList calls{"iReadCardBas",           "ICC_Reader_Open", "ICC_Reader_PowerOn",
                                "ICC_Reader_Application", "iReadCardBas",    "ICC_Reader_Close"};
        QStringList records;
        for (int run = 0; run < 2; ++run) {
            const QString log = files.newFile("diffable.log");
            const Ending ended =
                runToTheEnd(spied(log, calls, options + QStringList{"--target", SIMULATOR}),
                            QProcessEnvironment::systemEnvironment(), files.newFile("out"), nullFd);
            QVERIFY(!ended.signaled && ended.value == 0);
            records << readAll(log);
        }
        QCOMPARE(records[1], records[0]);
        QVERIFY2(records[0].contains("iReadCardBas"), qPrintable(records[0]));
        QVERIFY2(!records[0].contains(QRegularExpression(R"(\d\d:\d\d:\d\d|\[\d+\]| us\)|"time")")),
                 qPrintable(records[0]));
        QVERIFY2(records[0].contains(
                     options.contains("--jsonl")
                         ? R"({"function":"iReadCardBas","calls":2,"failures":0,"notes":0})"
                         : "function                           calls failures  notes\n"),
                 qPrintable(records[0]));
    }

    // The simulator's trace and the spy's text record write a call's line
    // with the same code: for card calls that fail, whose message both
    // show, the lines agree but for the spy's duration.  (A reader call's
    // trace shows the simulator's own message, which its caller never sees.)
    void traceLinesAreTheRecordsCallLines()
    {
        const QString log = files.newFile("calls.log");
        const QString trace = files.newFile("trace.log");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("SSCARD_SIM_TRACE", trace);
        environment.remove("SSCARD_SIM_TRACE_CARDHOLDER_DATA");
        const QStringList calls{"iReadCard", "iDoDebit", "iWriteCard", "iReloadPIN"};
        const Ending ended = runToTheEnd(spied(log, calls, {"--target", SIMULATOR}), environment,
                                         files.newFile("out"), nullFd);
        QVERIFY(!ended.signaled && ended.value == 0);

        // Past the time, which may have turned a millisecond between them.
        static const QRegularExpression stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
        static const QRegularExpression duration(R"( \(\d+ us\)$)");
        QStringList recorded;
        for (QString line : readAll(log).split('\n', Qt::SkipEmptyParts)) {
            if (!stamp.match(line).hasMatch())
                break; // the summary
            line.remove(stamp);
            if (line.contains("] → ") || line.contains("] sscard-spy: "))
                continue;
            QVERIFY2(line.contains(duration), qPrintable(line));
            recorded << line.remove(duration);
        }
        QStringList traced;
        for (QString line : readAll(trace).split('\n', Qt::SkipEmptyParts)) {
            QVERIFY2(stamp.match(line).hasMatch(), qPrintable(line));
            traced << line.remove(stamp);
        }
        QCOMPARE(traced, recorded);
        QCOMPARE(traced.size(), calls.size());
        // Masked inputs, and a message with escaped quotes, among them.
        QVERIFY2(traced[1].contains(R"(checkInfo="AA|", debitInfo="AA|") -> -)") &&
                     traced[1].contains(R"(\")"),
                 qPrintable(traced[1]));
    }
};

QTEST_APPLESS_MAIN(SpyRecordTest)
#include "tst_spy_record.moc"
