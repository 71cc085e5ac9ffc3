// Programs run through sscard-spy, and the spy in front of drivers it
// cannot forward to: what each call answers, what the record says once,
// the summary at exit, and the window on the simulator with every PIN flow.
#include "simulator/simulatorenvironment.h"
#include "spytest.h"

#include <QtTest>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sys/stat.h>

using Json = nlohmann::json;
using spytest::readAll;
using spytest::Run;
using spytest::run;

namespace {

// LD_LIBRARY_PATH takes folders, while SPY_LIBRARY names the library file itself, hence the cut to
// its folder.
QString spyFolder()
{
    return QFileInfo(SPY_LIBRARY).absolutePath();
}

// The default card's personal fields (social-security number, name, card
// number, identification code), as text and in hexadecimal both cases.
QStringList personalFields(const Json &card)
{
    // Each field adds three entries in a fixed order: the text, its lower-case hexadecimal, its
    // upper-case hexadecimal. Four fields give twelve entries with the texts at 0, 3, 6 and 9, and
    // cardholderData() steps by three to pick them out, so a further form here must change the
    // step there.
    QStringList fields;
    for (const auto &[file, item] : {std::pair{"SSSEEF06", "08"}, std::pair{"SSSEEF06", "09"},
                                     std::pair{"SSSEEF05", "07"}, std::pair{"SSSEEF05", "01"}}) {
        // The card is const, so the lookup cannot add a missing entry: the card passed in must
        // hold all four items, each with a string value.
        const QByteArray value =
            QByteArray::fromStdString(card["files"][file][item]["value"].get<std::string>());
        // toHex() gives lower case and foundIn() compares case exactly, so the upper-case form has
        // to be listed as well.
        fields << QString::fromUtf8(value) << QString::fromLatin1(value.toHex())
               << QString::fromLatin1(value.toHex().toUpper());
    }
    return fields;
}

// The fields of fields that text holds.
QStringList foundIn(const QString &text, const QStringList &fields)
{
    // The result keeps the order of the fields and names the ones found, so a failed comparison
    // prints which field leaked. An empty field would count as found in every text, so the card's
    // fields must not be empty.
    QStringList found;
    for (const QString &field : fields)
        if (text.contains(field))
            found << field;
    return found;
}

} // namespace

// The tests start programs in two ways: directly, with the spy put in place by spiedEnvironment(),
// or through SPY_LAUNCHER, which has to find the driver and set up the spy itself. Qt Test runs
// initTestCase() first and each _data function just before its test, so the rows may use the paths
// that initTestCase() prepares. The tests work in the folder of the one files member and take
// their record names from it.
class SpyLauncherTest : public QObject
{
    Q_OBJECT

    spytest::TestFiles files;
    // Set by initTestCase() and used by launcherRefuses_data() as a record path that exists
    // without being a regular file.
    QString fifo;
    QString lonelyDriver; // the driver that needs a library beside it, without it

    // The environment sscard-spy gives a program, set by hand.
    QProcessEnvironment spiedEnvironment(const QString &target, const QString &log)
    {
        // The caller's environment is the base, so the program keeps what else it needs to start.
        // The insertions replace inherited values of the same names, LD_LIBRARY_PATH included.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LD_LIBRARY_PATH", spyFolder());
        environment.insert(sscard::spy::kTargetVariable, target);
        environment.insert(sscard::spy::kLogVariable, log);
        // The tests using this environment read the record as text lines, so a format inherited
        // from the caller's shell must not reach the spy.
        environment.remove(sscard::spy::kFormatVariable);
        // With an empty plan the scripted driver answers iReadCardBas with status 0 and the
        // function's own name, which the tests compare against.
        environment.insert("SSCARD_SCRIPTED_PLAN", files.planFile(Json::object()));
        return environment;
    }

private slots:
    void initTestCase()
    {
        // A failed check in initTestCase() makes Qt Test skip the test functions, so none of them
        // runs without the folder, the FIFO or the copied driver.
        QVERIFY(files.isValid());
        fifo = files.path("record.fifo");
        QVERIFY(::mkfifo(fifo.toLocal8Bit().constData(), 0600) == 0);
        QVERIFY(QDir().mkdir(files.path("lonely")));
        lonelyDriver = files.path("lonely/libSSCardDriver.so");
        // Only the driver is copied, so the library it expects beside it stays behind.
        // QFile::copy() creates no folder, which is why mkdir comes first.
        QVERIFY(QFile::copy(DRIVER_WITH_SIBLING, lonelyDriver));
    }

    void unforwardable_data()
    {
        // A row's target is the path given to the spy, and its reason is a fragment that must
        // appear both in the first answer and in the record.
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no such file") << "/nonexistent/libSSCardDriver.so"
                                      << "cannot open shared object file";
        QTest::newRow("relative path") << "libSSCardDriver.so"
                                       << "not an absolute path";
        QTest::newRow("the spy itself") << SPY_LIBRARY << "is the spy itself";
        QTest::newRow("no library") << SPY_CALL_SOURCE << "invalid ELF header";
        // The path is 1 + 300 + 19 = 320 characters long, more than the 255 bytes allowed for the
        // ICC_Reader_GetDevID answer, so this row also exercises the cutting of the message.
        QTest::newRow("long path") << "/" + QString(300, 'n') + "/libSSCardDriver.so"
                                   << "cannot open shared object file";
    }

    // Every call answers kNotForwarded with a message naming the file and
    // the reason, within the buffer; the record says why once.
    void unforwardable()
    {
        QFETCH(QString, target);
        QFETCH(QString, reason);
        const QString log = files.newFile("calls.log");
        // The program prints one line for each call: function, status, answer. iReadCardBas comes
        // first and last, so the run covers a repeated call as well as calls to different
        // functions.
        const Run result = run(SPY_CALL,
                               {"iReadCardBas", "ICC_Reader_GetDevID", "ICC_Reader_Close",
                                "ICC_Reader_PowerOn", "iReadCardBas"},
                               spiedEnvironment(target, log));
        QCOMPARE(result.exitCode, 0);
        const QStringList answers = result.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(answers.size(), 5);
        for (const QString &answer : answers)
            QVERIFY2(answer.section(' ', 1, 1) == "-100", qPrintable(answer));
        // Taking everything from the third field on keeps the spaces inside the message:
        // "iReadCardBas -100 sscard-spy: ..." yields the text from "sscard-spy:" to the end.
        const QString message = answers[0].section(' ', 2);
        QVERIFY2(message.startsWith("sscard-spy: ") && message.contains(reason),
                 qPrintable(message));
        // left() returns a shorter string whole, so the 320-character path must appear in full.
        // The limit matters only for a path that nearly fills the 16384-byte answer buffer, where
        // the rest of the message needs room too.
        QVERIFY2(message.contains(target.left(16300)), qPrintable(message));
        // The limit is in bytes, so the size is taken after conversion to UTF-8. Only the start of
        // the text is compared, because a long path leaves no room for the reason.
        const QByteArray deviceId = answers[1].section(' ', 2).toUtf8();
        QVERIFY2(deviceId.size() <= 255 && deviceId.startsWith("sscard-spy: "),
                 deviceId.constData());

        const QString record = readAll(log);
        // The reason is written once for the process, while each of the five calls carries its own
        // note and still counts in the summary.
        QCOMPARE(record.count("sscard-spy: cannot forward to"), 1);
        QVERIFY2(record.contains(reason), qPrintable(record));
        QCOMPARE(record.count("[note: not forwarded]"), 5);
        QVERIFY2(record.contains("sscard-spy summary: 5 calls"), qPrintable(record));
    }

    void missingFunction()
    {
        // The function the driver lacks is called before and after one it has. A missing function
        // must fail only its own calls: iReadCardBas is still forwarded and answers 0.
        const QString log = files.newFile("calls.log");
        const Run result = run(SPY_CALL, {"iDoDebit", "iReadCardBas", "iDoDebit"},
                               spiedEnvironment(SCRIPTED_WITHOUT_DEBIT, log));
        QCOMPARE(result.exitCode, 0);
        const QStringList answers = result.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(answers.size(), 3);
        QCOMPARE(answers[0], QString("iDoDebit -100 sscard-spy: %1 has no function iDoDebit")
                                 .arg(SCRIPTED_WITHOUT_DEBIT));
        QCOMPARE(answers[1], QString("iReadCardBas 0 iReadCardBas"));
        const QString record = readAll(log);
        // One line at the start names the missing function, however often it is called; the two
        // iDoDebit calls then get a note each.
        QCOMPARE(record.count(QString("sscard-spy: forwarding to %1; it lacks iDoDebit\n")
                                  .arg(SCRIPTED_WITHOUT_DEBIT)),
                 1);
        QCOMPARE(record.count("[note: not forwarded]"), 2);
    }

    // Without SSCARD_SPY_TARGET the spy forwards to the driver the build was
    // configured with: here the simulator.
    void defaultTarget()
    {
        const QString log = files.newFile("calls.log");
        QProcessEnvironment environment = spiedEnvironment(QString(), log);
        // Removes the variable itself, both the empty value just inserted and one inherited from
        // the caller, so that the spy sees it unset.
        environment.remove(sscard::spy::kTargetVariable);
        const Run result = run(SPY_CALL, {"iReadCardBas"}, environment);
        QCOMPARE(result.exitCode, 0);
        // The scripted driver would answer with the function's name; this beginning shows that the
        // simulator answered.
        QVERIFY2(result.out.startsWith("iReadCardBas 0 320200|"), qPrintable(result.out));
        QVERIFY2(readAll(log).contains("sscard-spy: forwarding to " SIMULATOR "\n"),
                 qPrintable(readAll(log)));
    }

    // A record that cannot be written changes no call: the spy says so on
    // standard error and records there.
    void unwritableRecord()
    {
        // The folder is never created, so opening the record fails with "No such file or
        // directory".
        const QString log = files.path("no-such-folder/calls.log");
        const Run result = run(SPY_CALL, {"iReadCardBas", "ICC_Reader_Libinfo"},
                               spiedEnvironment(SCRIPTED_DRIVER, log));
        QCOMPARE(result.exitCode, 0);
        // Standard output is compared whole: the fallback record goes to standard error and must
        // not mix with what the program itself prints.
        QCOMPARE(result.out, QString("iReadCardBas 0 iReadCardBas\nICC_Reader_Libinfo 0 "
                                     "ICC_Reader_Libinfo\n"));
        QVERIFY2(result.err.contains("sscard-spy: cannot write the record to " + log +
                                     ": No such file or directory; writing it here"),
                 qPrintable(result.err));
        QVERIFY2(result.err.contains("] iReadCardBas(cardType=3) -> 0"), qPrintable(result.err));
    }

    // sscard-spy finds the driver the program loads, records each call as a
    // line and adds the summary, sorted by total time, at exit.
    void launcherRecordsAndSummarizes()
    {
        const QString log = files.newFile("calls.log");
        // Neither the spy's variables nor LD_LIBRARY_PATH are set here, since arranging them is
        // the launcher's work under test. Only the scripted driver's plan is added.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The delay makes the order of the summary predictable: the single iDoDebit takes at least
        // 40 ms, far longer than the two immediate iReadCardBas calls together. The status -5
        // gives the summary one failed call to count.
        environment.insert("SSCARD_SCRIPTED_PLAN",
                           files.planFile({{"iDoDebit", {{"delayMs", 40}, {"status", -5}}}}));
        const Run result =
            run(SPY_LAUNCHER, {"-o", log, SPY_CALL, "iReadCardBas", "iDoDebit", "iReadCardBas"},
                environment);
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(result.err.contains(QString("are recorded in %1").arg(log)),
                 qPrintable(result.err));
        const QStringList all = readAll(log).split('\n', Qt::SkipEmptyParts);
        // A call leaves two lines, one with an arrow when it starts and one with "->" and the
        // status when it returns. The starting lines are checked and then taken out, so that the
        // rest can be addressed by index.
        const QStringList started = all.filter("] → ");
        QCOMPARE(started.size(), 3);
        QVERIFY2(started[1].endsWith("] → iDoDebit(cardType=3, checkInfo=\"AA|\", "
                                     "debitInfo=\"AA|\")"),
                 qPrintable(started[1]));
        QStringList lines = all;
        for (const QString &line : started)
            lines.removeOne(line);
        // What remains is one forwarding line, three finished calls, the summary's count, its
        // column heads and two function rows: 1 + 3 + 1 + 1 + 2 = 8.
        QVERIFY2(lines.size() == 8, qPrintable(lines.join('\n')));
        QVERIFY2(lines[0].endsWith(QString("sscard-spy: forwarding to %1")
                                       .arg(QFileInfo(SCRIPTED_DRIVER).canonicalFilePath())),
                 qPrintable(lines[0]));
        // The twelve letters of the answer "iReadCardBas" appear as twelve times A, because
        // letters are masked to A by default. The time stamp, the number in brackets and the
        // duration vary from run to run, so only their form is checked.
        const QRegularExpression callLine(
            R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] iReadCardBas\(cardType=3\) -> 0: "AAAAAAAAAAAA" \(\d+ us\)$)");
        QVERIFY2(callLine.match(lines[1]).hasMatch(), qPrintable(lines[1]));
        QVERIFY2(
            lines[2].contains("iDoDebit(cardType=3, checkInfo=\"AA|\", debitInfo=\"AA|\") -> -5: "
                              "\"iDoDebit\""),
            qPrintable(lines[2]));
        QCOMPARE(lines[4], QString("sscard-spy summary: 3 calls"));
        QVERIFY2(lines[5].startsWith("function "), qPrintable(lines[5]));
        // Runs of blanks that align the columns are skipped. The row starts with the function, its
        // calls and its failures, here 1 and 1, and the fifth column is a time in microseconds:
        // the 40 ms delay gives at least 40000.
        const QStringList slowest = lines[6].split(' ', Qt::SkipEmptyParts);
        QCOMPARE(slowest.mid(0, 4), (QStringList{"iDoDebit", "1", "1", "0"}));
        QVERIFY2(slowest[4].toLongLong() >= 40000, qPrintable(lines[6]));
        QCOMPARE(lines[7].split(' ', Qt::SkipEmptyParts).mid(0, 4),
                 (QStringList{"iReadCardBas", "2", "0", "0"}));
    }

    void launcherJsonLinesAndTarget()
    {
        const QString log = files.newFile("calls.jsonl");
        // The "--" ends the launcher's options, so what follows is the command and its arguments.
        const Run result =
            run(SPY_LAUNCHER,
                {"-o", log, "--jsonl", "--target", SIMULATOR, "--", SPY_CALL, "iReadCardBas"},
                QProcessEnvironment::systemEnvironment());
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(result.out.startsWith("iReadCardBas 0 320200|"), qPrintable(result.out));
        QStringList lines = readAll(log).split('\n', Qt::SkipEmptyParts);
        // The four lines are the forwarding message, the start of the call, the finished call and
        // the summary. takeAt(1) below removes the start, so the others are then at 0, 1 and 2.
        QCOMPARE(lines.size(), 4);
        QCOMPARE(Json::parse(lines.takeAt(1).toStdString()).at("calling").get<std::string>(),
                 std::string("iReadCardBas"));
        const Json target = Json::parse(lines[0].toStdString());
        QCOMPARE(QString::fromStdString(target.at("spy")),
                 "forwarding to " + QFileInfo(SIMULATOR).canonicalFilePath());
        const Json call = Json::parse(lines[1].toStdString());
        QCOMPARE(call.at("function").get<std::string>(), std::string("iReadCardBas"));
        // The program received 320200 while the record holds 999999: digits are masked to 9 and
        // the separator stays.
        QVERIFY(QString::fromStdString(call.at("answer")).startsWith("999999|"));
        const Json summary = Json::parse(lines[2].toStdString());
        QCOMPARE(summary.at("summary").size(), std::size_t(1));
        QCOMPARE(summary.at("summary")[0].at("calls").get<int>(), 1);
    }

    void launcherRefuses_data()
    {
        // Each row is a command line that the launcher must turn down before it starts the
        // program, with a fragment of the message expected on standard error.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("no command") << QStringList{"-o", "x.log"} << "no command given";
        QTest::newRow("unknown option")
            << QStringList{"--frobnicate", "true"} << "unknown option --frobnicate";
        QTest::newRow("no such command")
            << QStringList{"sscard-no-such-program"} << "no such command: sscard-no-such-program";
        QTest::newRow("program without the driver")
            << QStringList{"/bin/true"} << "/bin/true does not link libSSCardDriver.so";
        QTest::newRow("program without the driver, with a target")
            << QStringList{"--target", SCRIPTED_DRIVER, "/bin/true"}
            << "/bin/true does not link libSSCardDriver.so";
        // Names check.log as its record, which launcherRefuses() then expects not to exist: a
        // refused run leaves no record file behind.
        QTest::newRow("checker, which loads its driver by path")
            << QStringList{"-o", files.path("check.log"), CHECKER}
            << QString(CHECKER) + " does not link libSSCardDriver.so: it loads its driver by path";
        // Opening a FIFO for writing normally waits until someone reads it, so the launcher has to
        // recognise the file type instead of simply trying to open it.
        QTest::newRow("record into a FIFO")
            << QStringList{"-o", fifo, SPY_CALL, "iReadCardBas"}
            << "cannot record in " + fifo + ": not a regular file (a FIFO";
        // Found only when opened: the spy would write the record, in clear
        // if asked, on standard error instead.
        QTest::newRow("record in a folder that does not exist")
            << QStringList{"-o", files.path("no/such/folder/calls.log"), "--show-cardholder-data",
                           SPY_CALL, "iReadCardBas"}
            << "cannot record in " + files.path("no/such/folder/calls.log") +
                   ": No such file or directory";
        QTest::newRow("record that is a folder")
            << QStringList{"-o", files.path("."), SPY_CALL, "iReadCardBas"}
            << "cannot record in " + files.path(".") + ": Is a directory";
        QTest::newRow("script") << QStringList{SPY_CALL_SOURCE}
                                << "is no dynamically linked program";
        QTest::newRow("no such target") << QStringList{"--target", "/nonexistent.so", SPY_CALL}
                                        << "no such driver: /nonexistent.so";
        QTest::newRow("target that is no library")
            << QStringList{"--target", SPY_CALL_SOURCE, SPY_CALL}
            << QString(SPY_CALL_SOURCE) + " cannot be loaded: invalid ELF header";
        // This driver is a valid library, unlike the one in the row above; what is missing is the
        // library it depends on.
        QTest::newRow("target whose library is missing")
            << QStringList{"--target", lonelyDriver, SPY_CALL}
            << lonelyDriver + " needs libsscardsibling.so, which is found neither beside it";
    }

    void launcherRefuses()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        const Run result = run(SPY_LAUNCHER, arguments, QProcessEnvironment::systemEnvironment());
        // Refusals share the exit status 2, whatever the reason, and the message alone tells them
        // apart.
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.contains(message), qPrintable(result.err));
        QVERIFY2(!result.err.contains("are recorded"), qPrintable(result.err));
        // The program did not run: no call of its was recorded anywhere.
        QVERIFY2(!result.err.contains("→ iReadCardBas("), qPrintable(result.err));
        QVERIFY(!QFileInfo::exists(files.path("check.log")));
    }

    void launcherHelpAndVersion()
    {
        const Run help = run(SPY_LAUNCHER, {"--help"}, QProcessEnvironment::systemEnvironment());
        QCOMPARE(help.exitCode, 0);
        QVERIFY2(help.out.startsWith("Usage: sscard-spy [OPTION]... [--] COMMAND [ARG...]\n"),
                 qPrintable(help.out));
        // The variable names come from the same constants the tests set, so renaming one without
        // updating the help text fails here.
        for (const char *told :
             {"Exit status:", sscard::spy::kTargetVariable, sscard::spy::kLogVariable,
              sscard::spy::kFormatVariable, sscard::spy::kDiffableVariable,
              sscard::spy::kCardholderDataVariable, "crashed: SIGSEGV"})
            QVERIFY2(help.out.contains(told), told);
        const Run version =
            run(SPY_LAUNCHER, {"--version"}, QProcessEnvironment::systemEnvironment());
        QCOMPARE(version.exitCode, 0);
        QCOMPARE(version.out, QString("sscard-spy " PROJECT_VERSION "\n"));
    }

    void launcherFindsTheDriver_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("target");
        // This program asks for the driver under a versioned name, so a spy offered only as
        // libSSCardDriver.so would not be loaded in its place. The test makes the path canonical
        // before comparing, which resolves the "..".
        QTest::newRow("program asking for libSSCardDriver.so.2")
            << QStringList{SPY_CALL_VERSIONED, "iReadCardBas"}
            << QFileInfo(SPY_CALL_VERSIONED).absolutePath() +
                   "/../lib/fixtures/scripted-so2/libSSCardDriver.so.2";
        QTest::newRow("target needing a library beside it")
            << QStringList{"--target", DRIVER_WITH_SIBLING, SPY_CALL, "iReadCardBas"}
            << QString(DRIVER_WITH_SIBLING);
    }

    // The spy ends up in front of the driver under whatever name the
    // program asks for it, and a target finds the libraries beside it; the
    // link made for the name is gone once the program runs.
    void launcherFindsTheDriver()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, target);
        const QString log = files.newFile("calls.log");
        // A temporary folder of its own makes anything the launcher leaves behind visible: the
        // folder must be empty at the end.
        const QString temporary = files.newFile("tmp");
        QVERIFY(QDir().mkdir(temporary));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TMPDIR", temporary);
        environment.insert("SSCARD_SCRIPTED_PLAN", files.planFile(Json::object()));
        // The record option goes in front, because a row may contain the command, and whatever
        // follows the command belongs to the program.
        const Run result = run(SPY_LAUNCHER, QStringList{"-o", log} + arguments, environment);
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out, QString("iReadCardBas 0 iReadCardBas\n"));
        const QString record = readAll(log);
        QVERIFY2(record.contains("] sscard-spy: forwarding to " +
                                 QFileInfo(target).canonicalFilePath() + "\n"),
                 qPrintable(record));
        QVERIFY2(record.contains("] iReadCardBas(cardType=3) -> 0: "), qPrintable(record));
        QCOMPARE(QDir(temporary).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    // Installed, the spy forwards by default to the driver installed with
    // it, in the folder above its own.
    void installedLayout()
    {
        // Both libraries have the same file name and differ only in their folder: the spy in spy/,
        // the driver one level above it.
        const QString root = files.path("installed/lib/x86_64-linux-gnu/sscard-bench");
        QVERIFY(QDir().mkpath(root + "/spy"));
        QVERIFY(QFile::copy(SPY_LIBRARY, root + "/spy/libSSCardDriver.so"));
        QVERIFY(QFile::copy(SIMULATOR, root + "/libSSCardDriver.so"));
        const QString log = files.newFile("calls.log");
        QProcessEnvironment environment = spiedEnvironment(QString(), log);
        environment.remove(sscard::spy::kTargetVariable);
        // Replaces the build's spy folder, so that the copied spy is loaded and looks for its
        // driver relative to its new place.
        environment.insert("LD_LIBRARY_PATH", root + "/spy");
        const Run result = run(SPY_CALL, {"iReadCardBas"}, environment);
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(result.out.startsWith("iReadCardBas 0 320200|"), qPrintable(result.out));
        // The answer alone would be the same from the simulator in the build folder; the path in
        // the record proves that the installed copy was used.
        QVERIFY2(readAll(log).contains("sscard-spy: forwarding to " +
                                       QFileInfo(root + "/libSSCardDriver.so").canonicalFilePath() +
                                       "\n"),
                 qPrintable(readAll(log)));
    }

    // The cardholder's data appears masked to its shape by default and in
    // clear when asked for, which the record's first line and the
    // launcher's line say, in process and isolated, in either form.
    void cardholderData_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("shown");
        // Two values for each of three switches give eight rows, such as "isolated, JSON lines,
        // masked". Masking has to hold in every combination.
        for (const bool isolated : {false, true})
            for (const bool jsonl : {false, true})
                for (const bool shown : {false, true}) {
                    QStringList options;
                    if (isolated)
                        options << "--isolate";
                    if (jsonl)
                        options << "--jsonl";
                    if (shown)
                        options << "--show-cardholder-data";
                    const QByteArray name = QByteArray(isolated ? "isolated" : "in process") +
                                            (jsonl ? ", JSON lines" : ", text") +
                                            (shown ? ", shown" : ", masked");
                    QTest::newRow(name.constData()) << options << shown;
                }
    }

    void cardholderData()
    {
        QFETCH(QStringList, options);
        QFETCH(bool, shown);
        const QString log = files.newFile("calls.log");
        // The row's options stand before SPY_CALL; after it they would be taken as names of
        // functions to call.
        const Run result = run(SPY_LAUNCHER,
                               QStringList{"-o", log, "--target", SIMULATOR} + options +
                                   QStringList{SPY_CALL, "iReadCardBas", "ICC_Reader_Open",
                                               "ICC_Reader_PowerOn", "ICC_Reader_Application"},
                               QProcessEnvironment::systemEnvironment());
        QCOMPARE(result.exitCode, 0);
        const QString record = readAll(log);
        const QStringList fields = personalFields(Json::parse(readAll(DEFAULT_CARD).toStdString()));
        const QString firstLine = record.section('\n', 0, 0);
        const QString inClear = "the cardholder's data is shown in clear";
        const bool jsonl = options.contains("--jsonl");
        QVERIFY2(result.err.contains(" are recorded in " + log), qPrintable(result.err));
        // Compared in both directions: the launcher must announce clear data when it was asked for
        // and must not announce it otherwise.
        QCOMPARE(result.err.contains(", the cardholder's data in clear"), shown);
        if (shown) {
            QStringList asText; // the basic information answers them as text
            for (int i = 0; i < fields.size(); i += 3)
                asText << fields[i];
            // foundIn() keeps the order of its input, so equality means that all four texts were
            // found.
            QCOMPARE(foundIn(record, asText), asText);
            QVERIFY2(firstLine.contains(jsonl ? "\"spy\":\"" : "] sscard-spy: "),
                     qPrintable(firstLine));
            QVERIFY2(firstLine.endsWith(jsonl ? inClear + "\"}" : inClear), qPrintable(firstLine));
        } else {
            // None of the twelve entries may appear, so a field that leaks only in hexadecimal, in
            // either case, fails as well.
            QCOMPARE(foundIn(record, fields), QStringList());
            // The masked answer keeps its separators, lengths and kinds of characters, so a reader
            // still sees how it is built.
            QVERIFY2(record.contains("999999|999999999999999999|99999999A|"), qPrintable(record));
            QVERIFY2(!record.contains(inClear), qPrintable(record));
            QVERIFY2(!firstLine.contains("shown"), qPrintable(firstLine));
        }
    }

    // A checker run with the spy as its driver: the record of every check,
    // in every child, holds none of the cardholder's personal fields.  (The
    // checker loads the spy by path, so the _exit of its children passes
    // the spy by: they leave no summary.)
    void checkerRunKeepsCardholderDataOut()
    {
        const QString log = files.newFile("check.log");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(sscard::spy::kTargetVariable, SIMULATOR);
        environment.insert(sscard::spy::kLogVariable, log);
        // The checker gets the spy as an ordinary library, without the launcher, so the target and
        // the record are passed through the environment.
        const Run result = run(CHECKER, {"--library", SPY_LIBRARY, "--repeat", "2"}, environment);
        // Both statuses are accepted because the test is about the record, not about the verdict
        // of the checks. Other statuses mean that the run itself went wrong.
        QVERIFY2(result.exitCode == 0 || result.exitCode == 1, qPrintable(result.out + result.err));
        const QString record = readAll(log);
        // These calls must be in the record, otherwise the absence of personal fields below would
        // prove nothing.
        for (const char *function :
             {"] iReadCardBas(", "] iReadCard(", "] ICC_Reader_Application("})
            QVERIFY2(record.contains(function), function);
        QCOMPARE(foundIn(record, personalFields(Json::parse(readAll(DEFAULT_CARD).toStdString()))),
                 QStringList());
    }

    // The window on the simulator through sscard-spy: every click adds its
    // lines (checked by the window test itself), closing adds the summary,
    // and no PIN-pad entry, PIN, PUK or key is in the record in clear.
    void windowOnTheSimulator()
    {
        Json card = Json::parse(readAll(DEFAULT_CARD).toStdString());
        // The PIN, the reset value and the pad's entries are set to known, distinct values. The
        // five entries use only three different numbers, and those are the ones listed in secrets.
        card["pin"]["value"] = "802413";
        card["pin"]["resetValue"] = "917364";
        card["pinPad"] = {"802413", "802413", "552907", "552907", "917364"};
        const QString cardPath = files.newFile("card.json");
        // The temporary stream is closed at the end of this statement, so the card is completely
        // written before the program starts.
        std::ofstream(cardPath.toStdString()) << card.dump();
        QStringList secrets = {"802413", "552907", "917364"};
        if (card["pin"].contains("puk"))
            secrets << QString::fromStdString(card["pin"]["puk"].get<std::string>());
        // Every key of the card is taken, whatever its name, so a key added to the default card is
        // covered without a change here.
        for (const auto &key : card["keys"].items())
            secrets << QString::fromStdString(key.value().get<std::string>());

        const QString log = files.newFile("window.log");
        // The temporary file object creates the record empty and closes it at once, so the file
        // exists before the window program starts.
        QFile(log).open(QIODevice::WriteOnly);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(sim::kCardVariable, cardPath);
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        // The argument after SPY_WINDOW selects the one test function of that program to run; the
        // offscreen platform lets it run without a display.
        const Run result =
            run(SPY_LAUNCHER, {"-o", log, SPY_WINDOW, "everyClickAddsItsCalls"}, environment);
        QVERIFY2(result.exitCode == 0, qPrintable(result.out + result.err));

        const QString record = readAll(log);
        QVERIFY2(record.contains("sscard-spy: forwarding to " +
                                 QFileInfo(SIMULATOR).canonicalFilePath()),
                 qPrintable(record));
        // Shows that the PIN pad was really used and its answer recorded as asterisks; without
        // this the search for secrets could pass on a record that never had any.
        QVERIFY2(record.contains("ICC_Reader_GetPassword(readerHandle=") &&
                     record.contains("-> 0: \"******\""),
                 qPrintable(record));
        // The command's first five bytes stay readable, and the three bytes after them are
        // replaced by their count.
        QVERIFY2(record.contains("command=0020000003 +3 bytes hidden"), qPrintable(record));
        // Keys may be written in either case of hexadecimal, so the case is ignored. A failure
        // prints the secret that was found.
        for (const QString &secret : secrets)
            QVERIFY2(!record.contains(secret, Qt::CaseInsensitive), qPrintable(secret));
        QCOMPARE(foundIn(record, personalFields(card)), QStringList());
        // Takes everything after the first such heading, and is empty when the record has no
        // summary.
        const QString summary = record.section("sscard-spy summary: ", 1);
        QVERIFY2(!summary.isEmpty(), qPrintable(record));
        // The line break in front and the blank behind match the name only as the first column of
        // a row, not as part of a longer name.
        for (const char *function : {"iReadCardBas", "iVerifyPIN", "ICC_Reader_GetPassword"})
            QVERIFY2(summary.contains(QString("\n%1 ").arg(function)), function);
    }

    // A driver that leaves its answer unterminated and writes 300 bytes past
    // the buffer: the window (checked by the window test) shows the text cut
    // to the buffer, and the record names the overrun.
    void windowOnAnOverrunningDriver()
    {
        const QString log = files.newFile("overrun.log");
        QFile(log).open(QIODevice::WriteOnly);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert(
            "SSCARD_SCRIPTED_PLAN",
            files.planFile(
                {{"iReadCardBas", {{"answer", "abc"}, {"unterminated", true}, {"overrun", 300}}}}));
        const Run result = run(
            SPY_LAUNCHER, {"-o", log, "--target", SCRIPTED_DRIVER, SPY_WINDOW, "overrunAnswerCut"},
            environment);
        QVERIFY2(result.exitCode == 0, qPrintable(result.out + result.err));
        const QString record = readAll(log);
        // Both notes must stand side by side in this order: the overrun and the missing terminator
        // are reported separately, each with the size of the buffer.
        QVERIFY2(record.contains("iReadCardBas(cardType=") &&
                     record.contains("[note: wrote 300 bytes past the 16384-byte buffer] [note: no "
                                     "terminating zero within the 16384-byte buffer]"),
                 qPrintable(record));
    }
};

// This process needs no application object of its own, since the window runs in a separate
// program.
QTEST_APPLESS_MAIN(SpyLauncherTest)
#include "tst_spy_launcher.moc"
