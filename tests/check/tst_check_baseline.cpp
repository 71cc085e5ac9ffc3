// sscard-check run as a program: what each report says of the library it
// checked, a run compared with an earlier one (--baseline), the memory a
// long timing run measures, a soak run (--duration), and the PIN pad's own
// time limit.
#include "checkrun.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <nlohmann/json.hpp>

namespace {

// The file is closed when this returns, so a checker started afterwards reads the whole content. A
// file that cannot be opened gives an empty path. The path holds only as long as the caller's
// temporary directory does.
QString writeFile(const QTemporaryDir &dir, const QString &name, const nlohmann::json &content)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(QByteArray::fromStdString(content.dump()));
    return path;
}

// The checker on a driver, its report written to json; faults, plan and
// card set the simulator's fault rules, the scripted driver's plan and the
// simulator's card image.
CheckRun runCheck(const QStringList &arguments, const QString &json, const QString &faults = {},
                  const QString &plan = {}, const QString &card = {})
{
    // Holds just the JUnit report and is removed on return, so tests look at the text in the
    // result's junit member and never at the file. The JSON report goes where the caller says and
    // can outlive this call, which baseline() relies on.
    QTemporaryDir dir;
    // The order inside the braces is card, faults, plan, unlike this function's own parameters.
    // All three are strings, so the compiler would not notice a swap.
    return runChecker(arguments, json, dir.filePath("report.xml"), {card, faults, plan});
}

// What a tool of binutils or coreutils prints of a file, for comparison
// with what the checker found itself.
QString toolOutput(const QString &program, const QStringList &arguments)
{
    // A tool that is missing or runs past 20 s is not reported here: the caller gets whatever came
    // on standard output, possibly nothing, and has to check that it is usable.
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(20000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

// A missing key, a null and a value of another type all come back as an empty string, so a
// comparison fails with a readable message instead of an exception. It also means that an empty
// result does not tell absent from empty.
QString field(const nlohmann::json &object, const char *name)
{
    const auto found = object.find(name);
    return found != object.end() && found->is_string()
               ? QString::fromStdString(found->get<std::string>())
               : QString();
}

// "group/name" of each entry of a comparison list.
QStringList keysOf(const nlohmann::json &list)
{
    // An entry with group "direct" and name "read card" becomes "direct/read card", the form in
    // which baseline_data() lists what it expects.
    QStringList keys;
    for (const nlohmann::json &entry : list)
        keys << field(entry, "group") + "/" + field(entry, "name");
    return keys;
}

QString diagnosis(const CheckRun &run)
{
    // Only the last 3000 characters of the output are kept, where the final checks and verdicts
    // stand. Output and errors go into one arg() call, so a "%3" inside the output is not taken
    // for a placeholder.
    return QString("exit %1\n%2\n%3").arg(run.exitCode).arg(run.out.right(3000), run.err);
}

} // namespace

// Each test slot runs once per row of the slot with the same name and the suffix _data. The class
// has no fields, and each row works in a temporary directory of its own, so rows can be run alone
// or in another order.
class CheckBaselineTest : public QObject
{
    Q_OBJECT

private slots:
    // The file as it lay on disk (its hash, SONAME and build-id as the
    // system's tools read them) and what the driver says of itself, in
    // each of the three reports.
    void identity_data()
    {
        // Names and types of the columns have to match the QFETCH lines of identity(), and each
        // row has to stream its values in this order.
        QTest::addColumn<QString>("library");
        QTest::addColumn<QString>("plan");
        QTest::addColumn<QString>("libraryInformation"); // "" when the driver gives none
        QTest::addColumn<QString>("readerVersion");
        QTest::addColumn<QString>("deviceIdentifier");
        QTest::addColumn<QString>("unavailable"); // words of why the texts are missing

        QTest::newRow("simulator") << SSCARD_SIMULATOR << QString() << "SSCardDriver simulator 1.0"
                                   << "SIM-READER 1.0"
                                   << "SIM0000000001" << QString();
        // The library text carries <, & and > so that the JUnit comparison in identity() also
        // covers XML escaping.
        QTest::newRow("scripted driver")
            << SSCARD_SCRIPTED << R"({"ICC_Reader_Libinfo": {"answer": "Vendor build 2.7 <&>"},
                   "ICC_Reader_Version": {"answer": "RV-9"},
                   "ICC_Reader_GetDevID": {"answer": "DEV-42"}})"
            << "Vendor build 2.7 <&>"
            << "RV-9"
            << "DEV-42" << QString();
        // One crash in the library text leaves all three texts missing, and the reason given for
        // each must name ICC_Reader_Libinfo, the call that crashed.
        QTest::newRow("a library text that crashes")
            << SSCARD_SCRIPTED << R"({"ICC_Reader_Libinfo": {"crash": true}})" << QString()
            << QString() << QString() << "ICC_Reader_Libinfo";
        // The library text is still expected here, since it does not depend on an open reader.
        // Reader version and device identifier are missing, and their reason names
        // ICC_Reader_Open.
        QTest::newRow("a reader that does not open")
            << SSCARD_SCRIPTED << R"({"ICC_Reader_Open": {"status": -1, "answer": "无设备"}})"
            << "ICC_Reader_Libinfo" << QString() << QString() << "ICC_Reader_Open";
    }

    // Takes what the checker reports of the library and compares it with values obtained without
    // the checker, then looks for the same values in the readable and the JUnit report.
    void identity()
    {
        QFETCH(QString, library);
        QFETCH(QString, plan);
        QFETCH(QString, libraryInformation);
        QFETCH(QString, readerVersion);
        QFETCH(QString, deviceIdentifier);
        QFETCH(QString, unavailable);
        QTemporaryDir dir;
        // A row without a plan passes an empty path. Otherwise the text is parsed and written
        // anew, so a typing error in a row's JSON shows up here and not inside the driver.
        const QString planFile =
            plan.isEmpty() ? QString()
                           : writeFile(dir, "plan.json", nlohmann::json::parse(plan.toStdString()));
        // The digits in --check-info are picked to be easy to search for: further down they must
        // appear in none of the reports.
        const CheckRun run =
            runCheck({"--library", library, "--only", "reader", "--check-info", "123456|789|"},
                     dir.filePath("report.json"), {}, planFile);
        // Has to come before the lookups below: operator[] on a constant JSON object requires the
        // key to exist.
        QVERIFY2(run.json.is_object() && run.json.contains("identity"), qPrintable(diagnosis(run)));
        const nlohmann::json &identity = run.json["identity"];
        const nlohmann::json &file = identity["library"];

        // Symbolic links are followed first, so path, size, hash and ELF notes are all taken from
        // the same real file.
        const QString resolved = QFileInfo(library).canonicalFilePath();
        QCOMPARE(field(file, "resolvedPath"), resolved);
        QCOMPARE(file["size"].get<qint64>(), QFileInfo(resolved).size());
        // sha256sum prints the digest, spaces and then the file name; the part before the first
        // space is the digest.
        const QString sha256 = toolOutput("sha256sum", {resolved}).section(' ', 0, 0);
        // A SHA-256 has 64 hexadecimal digits. Without this check, a tool that printed nothing and
        // a report without a hash would compare equal as two empty strings.
        QCOMPARE(sha256.size(), 64);
        QCOMPARE(field(file, "sha256"), sha256);
        // The name is captured from between the square brackets of readelf's dynamic section line,
        // so "[libx.so.1]" gives libx.so.1.
        const QRegularExpression soname(R"(\(SONAME\)\s+Library soname: \[([^\]]+)\])");
        const QRegularExpressionMatch sonameFound =
            soname.match(toolOutput("readelf", {"-d", resolved}));
        // A library without a SONAME is allowed: then the report has to hold none either, which
        // field() returns as an empty string.
        QCOMPARE(field(file, "soname"), sonameFound.hasMatch() ? sonameFound.captured(1) : "");
        const QRegularExpression buildId(R"(Build ID: ([0-9a-f]+))");
        const QRegularExpressionMatch buildIdFound =
            buildId.match(toolOutput("readelf", {"-n", resolved}));
        QVERIFY2(buildIdFound.hasMatch(), "the build gives every library a build-id");
        QCOMPARE(field(file, "buildId"), buildIdFound.captured(1));

        // An empty expectation means the text must be null and its entry under "unavailable" must
        // contain the row's words. Otherwise only the start is compared, so the driver's text may
        // go on after it.
        const auto verifyText = [&](const char *name, const QString &expected) {
            if (expected.isEmpty()) {
                QVERIFY2(identity[name].is_null(), name);
                QVERIFY2(field(identity["unavailable"], name).contains(unavailable),
                         qPrintable(QString::fromStdString(identity.dump())));
            } else {
                QVERIFY2(field(identity, name).startsWith(expected),
                         qPrintable(QString::fromStdString(identity.dump())));
            }
        };
        verifyText("libraryInformation", libraryInformation);
        verifyText("readerVersion", readerVersion);
        verifyText("deviceIdentifier", deviceIdentifier);
        // A failed QVERIFY2 inside the lambda returns from the lambda alone. Without this check
        // the test would carry on after a wrong text.
        if (QTest::currentTestFailed())
            return;

        QCOMPARE(identity["cardType"].get<int>(), 3);
        QCOMPARE(field(identity, "checker"), QString("sscard-check " SSCARD_CHECK_VERSION));
        // Checks the shape only: a UTC time to the whole second, ending in Z.
        QVERIFY2(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)")
                     .match(field(identity, "startTime"))
                     .hasMatch(),
                 qPrintable(field(identity, "startTime")));
        // The command line, the cardholder's check information masked.
        const nlohmann::json &options = identity["options"];
        // Searching for a whole element shows that the options are kept as separate arguments and
        // not as one joined line.
        QVERIFY(std::find(options.begin(), options.end(), "--only") != options.end());
        // Masking turns each digit into a 9 and leaves the separators: "123456|789|" becomes
        // "999999|999|".
        QVERIFY(std::find(options.begin(), options.end(), "999999|999|") != options.end());
        QVERIFY(!run.out.contains("123456") && !run.junit.contains("123456") &&
                identity.dump().find("123456") == std::string::npos);

        // The readable report's header and every JUnit suite say the same.
        const QString header = run.out.section("\n\n", 0, 0);
        // The header is the output up to the first blank line, so a hash or path printed further
        // down does not count.
        QVERIFY2(header.contains("SHA-256 " + sha256) && header.contains(resolved),
                 qPrintable(header));
        // Just the opening quote and the first ten characters are looked for, for example "Vendor
        // bui from "Vendor build 2.7 <&>".
        QVERIFY2(libraryInformation.isEmpty() ||
                     header.contains("\"" + libraryInformation.left(10)),
                 qPrintable(header));
        // The space after the name keeps the enclosing <testsuites> element out of the count.
        const int suites = run.junit.count("<testsuite ");
        // With no suites at all the comparison below would hold as 0 equal to 0.
        QVERIFY(suites > 0);
        QCOMPARE(run.junit.count("<property name=\"librarySha256\" value=\"" + sha256 + "\"/>"),
                 suites);
        // The ampersand has to be replaced first: done last, it would turn "&lt;" into "&amp;lt;".
        // The searched text has no closing quote because the expectation may be only the beginning
        // of the driver's text.
        if (!libraryInformation.isEmpty())
            QVERIFY2(run.junit.contains("name=\"libraryInformation\" value=\"" +
                                        QString(libraryInformation)
                                            .replace("&", "&amp;")
                                            .replace("<", "&lt;")
                                            .replace(">", "&gt;")),
                     qPrintable(run.junit.left(3000)));
        // Equal to the second in both reports, so the two can be matched as coming from one run.
        QVERIFY(run.junit.contains("<property name=\"startTime\" value=\"" +
                                   field(identity, "startTime") + "\"/>"));
    }

    // Two runs, the second compared with the first: what changed between
    // them, and the exit status that tells a CI job.
    void baseline_data()
    {
        QTest::addColumn<QString>("firstFaults");
        QTest::addColumn<QString>("secondFaults");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("regressions"); // group/name
        // One function for the whole row: baseline() requires every regression found to name it.
        QTest::addColumn<QString>("regressedFunction");
        QTest::addColumn<QStringList>("fixes");
        QTest::addColumn<QStringList>("slower");
        QTest::addColumn<QStringList>("nowSkipped");

        // Serves both directions: given to the second run it plants a regression, given to the
        // first it leaves something to be fixed.
        const QString readFails =
            R"([{"function": "iReadCard", "status": -40, "message": "卡片读写超时"}])";
        // The control row: without a planted difference the comparison has to stay empty, timing
        // shifts included.
        QTest::newRow("the same run twice")
            << QString() << QString() << 0 << QStringList{} << QString() << QStringList{}
            << QStringList{} << QStringList{};
        // Only the direct read counts as regressed. The timing and the chain that depend on it are
        // expected among the checks now skipped, so one fault is not counted several times over.
        QTest::newRow("a read that now fails")
            << QString() << readFails << 1 << QStringList{"direct/read card"} << "iReadCard"
            << QStringList{} << QStringList{}
            << QStringList{"timing/iReadCard", "chains/read card"};
        // The first run exits with 1 here, yet the second must exit with 0: the baseline's own
        // failures do not count against the new run.
        QTest::newRow("a read fixed")
            << readFails << QString() << 0 << QStringList{} << QString()
            << QStringList{"direct/read card"} << QStringList{} << QStringList{};
        // A slowdown is reported but leaves the exit status at 0. The delay of 4 ms is also the
        // lowest median that baseline() accepts for this shift.
        QTest::newRow("a slower library text")
            << QString() << R"([{"function": "ICC_Reader_Libinfo", "delayMs": 4}])" << 0
            << QStringList{} << QString() << QStringList{}
            << QStringList{"timing/ICC_Reader_Libinfo"} << QStringList{};
    }

    // Runs the checker twice on the simulator, with the first report as the second run's baseline,
    // and checks the comparison in the JSON before the readable text.
    void baseline()
    {
        QFETCH(QString, firstFaults);
        QFETCH(QString, secondFaults);
        QFETCH(int, exitCode);
        QFETCH(QStringList, regressions);
        QFETCH(QString, regressedFunction);
        QFETCH(QStringList, fixes);
        QFETCH(QStringList, slower);
        QFETCH(QStringList, nowSkipped);
        QTemporaryDir dir;
        // The two runs pass different file names, so the second run's rules do not overwrite those
        // of the first. A row without rules yields an empty path.
        const auto faultsFile = [&](const QString &name, const QString &rules) {
            return rules.isEmpty()
                       ? QString()
                       : writeFile(dir, name, nlohmann::json::parse(rules.toStdString()));
        };
        // Written by the first run and read by the second, so it lies in this test's directory,
        // which lasts until both are done.
        const QString first = dir.filePath("first.json");
        const CheckRun before = runCheck({"--library", SSCARD_SIMULATOR, "--repeat", "5"}, first,
                                         faultsFile("first-faults.json", firstFaults));
        // Confirms that the planted fault took effect, or that a run without one passed, before
        // anything is built on this report.
        QVERIFY2(before.exitCode == (firstFaults.isEmpty() ? 0 : 1), qPrintable(diagnosis(before)));
        // Library and --repeat are the same as before, so the fault rules are the one intended
        // difference between the runs.
        const CheckRun after =
            runCheck({"--library", SSCARD_SIMULATOR, "--repeat", "5", "--baseline", first},
                     dir.filePath("second.json"), faultsFile("second-faults.json", secondFaults));
        QVERIFY2(after.exitCode == exitCode, qPrintable(diagnosis(after)));
        QVERIFY2(after.json.contains("comparison"), qPrintable(diagnosis(after)));
        const nlohmann::json &comparison = after.json["comparison"];
        QVERIFY(comparison["sameLibrary"].get<bool>());
        QCOMPARE(field(comparison["baseline"], "sha256"),
                 field(before.json["identity"]["library"], "sha256"));

        // Every regression is one the run planted; the planted one is named.
        QStringList found = keysOf(comparison["regressions"]);
        // Expected keys must be among those found, but more are tolerated, since one broken
        // function can fail several checks. The two steps below limit what the others may be.
        for (const QString &key : regressions)
            QVERIFY2(found.contains(key), qPrintable(found.join(", ")));
        for (const nlohmann::json &regression : comparison["regressions"])
            QVERIFY2(field(regression["after"], "function") == regressedFunction,
                     qPrintable(QString::fromStdString(regression.dump())));
        // Closes the gap left by the loops above: a row that expects no regression must find none,
        // and the other way round.
        QCOMPARE(found.isEmpty(), regressions.isEmpty());
        found = keysOf(comparison["fixes"]);
        for (const QString &key : fixes)
            QVERIFY2(found.contains(key), qPrintable(found.join(", ")));
        QCOMPARE(found.isEmpty(), fixes.isEmpty());
        found = keysOf(comparison["nowSkipped"]);
        for (const QString &key : nowSkipped)
            QVERIFY2(found.contains(key), qPrintable(found.join(", ")));
        QCOMPARE(comparison["nowSkipped"].empty(), nowSkipped.isEmpty());
        // A check that is skipped still counts as present, so both runs must list the same set of
        // checks.
        QVERIFY(comparison["new"].empty() && comparison["removed"].empty());
        // Name, direction and size have to match in one and the same entry. With a delay of 4 ms a
        // call, the median afterwards cannot be below 4 ms.
        for (const QString &key : slower) {
            bool shifted = false;
            for (const nlohmann::json &shift : comparison["timingShifts"])
                shifted = shifted || (field(shift, "group") + "/" + field(shift, "name") == key &&
                                      field(shift, "direction") == "slower" &&
                                      shift["afterMedianMs"].get<double>() >= 4);
            QVERIFY2(shifted, qPrintable(QString::fromStdString(comparison.dump())));
        }
        // Timing jitter of a simulator between two runs is no shift.
        if (slower.isEmpty())
            QVERIFY2(comparison["timingShifts"].empty(),
                     qPrintable(QString::fromStdString(comparison["timingShifts"].dump())));

        // The readable section after the checks says the same.
        const QString section = after.out.section("\ncompared with the baseline", 1);
        // Everything after the section's heading is taken; an empty string means that the heading
        // was not printed.
        QVERIFY2(!section.isEmpty(), qPrintable(after.out.right(2000)));
        for (const QString &key : regressions)
            QVERIFY2(section.contains("REGRESSION  " + key + ": ") &&
                         section.contains(regressedFunction),
                     qPrintable(section));
        for (const QString &key : fixes)
            QVERIFY2(section.contains("FIXED  " + key + ": "), qPrintable(section));
        for (const QString &key : slower)
            QVERIFY2(section.contains("SLOWER  " + key + ": "), qPrintable(section));
        // The counts come from the JSON comparison, so the summary line has to agree with it even
        // when more than the expected keys were found.
        QVERIFY2(section.contains(QString("%1 regressed, %2 fixed")
                                      .arg(comparison["regressions"].size())
                                      .arg(comparison["fixes"].size())),
                 qPrintable(section));
    }

    // Over thousands of calls the checker's own bookkeeping (a duration per
    // call) stays out of the growth measured: a driver that keeps nothing
    // passes, one that keeps 4 KiB a call fails.
    void growth_data()
    {
        QTest::addColumn<QString>("library");
        QTest::addColumn<QString>("plan");
        QTest::addColumn<QString>("repeat");
        QTest::addColumn<bool>("leaks");
        QTest::newRow("simulator") << SSCARD_SIMULATOR << QString() << "6000" << false;
        QTest::newRow("scripted driver") << SSCARD_SCRIPTED << QString() << "6000" << false;
        // 400 calls at 4096 bytes make 1,638,400 bytes, well over the bound of 1 MiB (1,048,576),
        // so far fewer calls are enough than in the rows without a leak.
        QTest::newRow("4 KiB a call")
            << SSCARD_SCRIPTED << R"({"ICC_Reader_Libinfo": {"leakBytes": 4096}})"
            << "400" << true;
    }

    void growth()
    {
#ifdef __SANITIZE_ADDRESS__
        // AddressSanitizer holds back freed memory and pads allocations, so resident memory grows
        // without a leak.
        QSKIP("resident memory is no measure of leaks under AddressSanitizer");
#endif
        QFETCH(QString, library);
        QFETCH(QString, plan);
        QFETCH(QString, repeat);
        QFETCH(bool, leaks);
        QTemporaryDir dir;
        const QString planFile =
            plan.isEmpty() ? QString()
                           : writeFile(dir, "plan.json", nlohmann::json::parse(plan.toStdString()));
        const CheckRun run =
            runCheck({"--library", library, "--only", "timing", "--repeat", repeat},
                     dir.filePath("report.json"), {}, planFile);
        QCOMPARE(run.exitCode, leaks ? 1 : 0);
        // Will point into run.json. The loops below go by reference for that reason: with copies
        // the pointer would dangle after the loop.
        const nlohmann::json *growth = nullptr;
        for (const nlohmann::json &group : run.json["groups"])
            for (const nlohmann::json &check : group["checks"])
                if (group["name"] == "timing" && check["name"] == "memory growth")
                    growth = &check;
        QVERIFY(growth != nullptr);
        const double bytes = (*growth)["measurements"]["growthBytes"].get<double>();
        const double calls = (*growth)["measurements"]["calls"].get<double>();
        if (leaks) {
            QCOMPARE(field(*growth, "outcome"), QString("fail"));
            // Allows up to 100 calls to fall outside the measurement: for 400 calls at least 4096
            // * 300 = 1,228,800 bytes must show, which is still above 1 MiB.
            QVERIFY2(bytes >= 4096 * (repeat.toDouble() - 100),
                     qPrintable(field(*growth, "reason")));
        } else {
            // Makes sure that the run was long enough to mean something: 72,000 durations of eight
            // bytes are 576,000 bytes, which would break the limit of 393,216 below if they were
            // counted as growth.
            QVERIFY(calls >= 12 * 6000);
            // Far below the bound of 1 MiB, and below the 560 KiB the
            // durations of 72,000 calls take.
            QVERIFY2(bytes < 384 * 1024, qPrintable(field(*growth, "reason")));
        }
    }

    // A soak run samples the process as it goes and fails on a leak, naming
    // the growth; the run's deadline grows by its duration.
    void soak_data()
    {
        QTest::addColumn<QString>("library");
        QTest::addColumn<QString>("plan");
        QTest::addColumn<QString>("faults"); // the simulator's fault rules
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("reason");
        // The "4 s" in the expected reason is the --duration that soak() passes; the two have to
        // be changed together.
        QTest::newRow("simulator") << SSCARD_SIMULATOR << QString() << QString() << "pass"
                                   << "calls of 6 functions in 4 s";
        // A leaking call a millisecond at most, so that no machine is fast
        // enough to reach the memory limit before the run ends.
        QTest::newRow("4 KiB a call")
            << SSCARD_SCRIPTED << R"({"ICC_Reader_Libinfo": {"leakBytes": 4096, "delayMs": 1}})"
            << QString() << "fail"
            << "resident memory grew by";
        // A call every 10 or 50 ms, so that neither the descriptors nor the
        // threads' stacks reach the process's limits within the run.
        QTest::newRow("a file descriptor a call")
            << SSCARD_SCRIPTED << R"({"ICC_Reader_Libinfo": {"leakFd": true, "delayMs": 10}})"
            << QString() << "fail"
            << "open file descriptors grew steadily";
        // At 50 ms a call, made one after another, a run of 4 s leaves about 80 threads behind at
        // most.
        QTest::newRow("a thread a call")
            << SSCARD_SCRIPTED << R"({"ICC_Reader_Libinfo": {"leakThread": true, "delayMs": 50}})"
            << QString() << "fail"
            << "threads grew steadily";
        // Past the timing group's 20 calls: only a long run meets it.
        QTest::newRow("one failure in many calls")
            << SSCARD_SIMULATOR << QString()
            << R"([{"function": "iReadDebitRecord", "after": 5000, "count": 1, "status": -40,
                    "message": "卡片读写超时"}])"
            << "fail"
            << "iReadDebitRecord failed 1 of ";
    }

    void soak()
    {
        QFETCH(QString, library);
        QFETCH(QString, plan);
        QFETCH(QString, faults);
        QFETCH(QString, outcome);
        QFETCH(QString, reason);
#ifdef __SANITIZE_ADDRESS__
        // Applies to the row that leaks memory. Counts of descriptors and threads are not
        // distorted by the sanitizer, so those rows still run.
        if (plan.contains("leakBytes"))
            QSKIP("resident memory is no measure of leaks under AddressSanitizer");
#endif
        QTemporaryDir dir;
        const auto file = [&](const QString &name, const QString &content) {
            return content.isEmpty()
                       ? QString()
                       : writeFile(dir, name, nlohmann::json::parse(content.toStdString()));
        };
        // The soak must reach its full 4 s although --deadline is small: were the 2 to cut it off,
        // the sample at 4 s asked for below would be missing.
        const CheckRun run = runCheck(
            {"--library", library, "--only", "timing", "--duration", "4s", "--deadline", "2"},
            dir.filePath("report.json"), file("faults.json", faults), file("plan.json", plan));
        QCOMPARE(run.exitCode, outcome == "pass" ? 0 : 1);
        const nlohmann::json *check = nullptr;
        for (const nlohmann::json &group : run.json["groups"])
            for (const nlohmann::json &each : group["checks"])
                if (group["name"] == "timing" && each["name"] == "soak")
                    check = &each;
        QVERIFY2(check != nullptr, qPrintable(diagnosis(run)));
        QCOMPARE(field(*check, "outcome"), outcome);
        QVERIFY2(field(*check, "reason").contains(reason), qPrintable(field(*check, "reason")));
        const nlohmann::json &samples = (*check)["measurements"]["samples"];
        // Growth can only be judged over several samples. This also has to precede back(), which
        // is undefined on an empty array.
        QVERIFY2(samples.size() >= 4, qPrintable(QString::fromStdString(samples.dump())));
        // The last sample must be taken at the end of the duration or later, so that growth late
        // in the run is seen too.
        QVERIFY(samples.back()["seconds"].get<double>() >= 4);
        // A running process has at least one thread and, here, open descriptors; a zero would mean
        // that the value was not read.
        for (const nlohmann::json &sample : samples)
            QVERIFY(sample["descriptors"].get<int>() > 0 && sample["threads"].get<int>() > 0);
        QVERIFY(samples.back()["calls"].get<std::size_t>() > 100);
        // The samples' table follows the verdict in the readable report.
        QVERIFY2(run.out.contains("seconds      calls  resident KiB  fds  threads"),
                 qPrintable(run.out.right(2000)));
    }

    void durationRefused_data()
    {
        QTest::addColumn<QString>("duration");
        // Covers zero, an empty value, an unknown unit, long spans (8d is 192 hours), a negative
        // time and a number in exponent form. Each text doubles as the name of its row.
        for (const char *duration : {"0s", "", "90x", "8d", "200h", "-5m", "1e9"})
            QTest::newRow(duration) << duration;
    }

    void durationRefused()
    {
        QFETCH(QString, duration);
        QTemporaryDir dir;
        const CheckRun run = runCheck({"--library", SSCARD_SIMULATOR, "--duration", duration},
                                      dir.filePath("report.json"));
        // Differs from the 1 of a failed check and the 66 of a refused baseline, so a caller can
        // tell a wrong command line from a bad library.
        QCOMPARE(run.exitCode, 64);
        QVERIFY2(run.err.contains("--duration takes a time such as 90s"), qPrintable(run.err));
    }

    // ICC_Reader_GetPassword with a 3 s limit and nobody typing fails
    // within 5 s; an entry typed (or held by the pad) shows no limit.
    void pinPadTimeLimit_data()
    {
        QTest::addColumn<QString>("library");
        QTest::addColumn<QString>("card"); // the simulator's card image, changed
        QTest::addColumn<QString>("plan");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("reason");
        // The empty list stands for a pad at which nobody types; the check passes because the call
        // then ends with an error in time.
        QTest::newRow("simulator, nobody typing")
            << SSCARD_SIMULATOR << R"({"pinPad": []})" << QString() << "pass"
            << "answered -26";
        // With the card image unchanged an entry is there, so the call returns before any limit
        // can show. The outcome is therefore a skip and not a pass.
        QTest::newRow("simulator, an entry") << SSCARD_SIMULATOR << QString() << QString() << "skip"
                                             << "so its time limit is not shown";
        // 2.5 s lies below the limit of 3 s.
        QTest::newRow("a pad that gives up in time")
            << SSCARD_SCRIPTED << QString()
            << R"({"ICC_Reader_GetPassword": {"status": -26, "answer": "超时", "delayMs": 2500}})"
            << "pass"
            << "answered -26";
        // 6 s is 3 s past the limit of 3 s, and so beyond the 2 s of tolerance that end at 5 s.
        QTest::newRow("a pad 3 s late")
            << SSCARD_SCRIPTED << QString()
            << R"({"ICC_Reader_GetPassword": {"status": -26, "answer": "超时", "delayMs": 6000}})"
            << "fail"
            << "more than 2 s past its limit";
    }

    void pinPadTimeLimit()
    {
        QFETCH(QString, library);
        QFETCH(QString, card);
        QFETCH(QString, plan);
        QFETCH(QString, outcome);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QString cardFile;
        if (!card.isEmpty()) {
            // Starts from the full default card, because the row names only what differs from it.
            nlohmann::json image =
                nlohmann::json::parse(readAll(SSCARD_DEFAULT_CARD).toStdString());
            // update() replaces the whole value of each key the row names and keeps the other keys
            // of the image.
            image.update(nlohmann::json::parse(card.toStdString()));
            cardFile = writeFile(dir, "card.json", image);
        }
        const QString planFile =
            plan.isEmpty() ? QString()
                           : writeFile(dir, "plan.json", nlohmann::json::parse(plan.toStdString()));
        // A --timeout below the pad's limit: the check's own limit is not cut.
        const CheckRun run = runCheck({"--library", library, "--allow-changes", "--pin-pad",
                                       "--only", "changes", "--timeout", "1"},
                                      dir.filePath("report.json"), {}, planFile, cardFile);
        const nlohmann::json *check = nullptr;
        for (const nlohmann::json &group : run.json["groups"])
            for (const nlohmann::json &each : group["checks"])
                if (group["name"] == "changes" && each["name"] == "PIN pad time limit")
                    check = &each;
        QVERIFY2(check != nullptr, qPrintable(diagnosis(run)));
        QCOMPARE(field(*check, "outcome"), outcome);
        QVERIFY2(field(*check, "reason").contains(reason), qPrintable(field(*check, "reason")));
        // Kind and function are checked for a failure only: the kind must be "time limit", which
        // sets a late answer apart from other failures.
        if (outcome == "fail") {
            QCOMPARE(field(*check, "kind"), QString("time limit"));
            QCOMPARE(field(*check, "function"), QString("ICC_Reader_GetPassword"));
        }
    }

    // A baseline that is no report stops the run before the first check.
    void baselineRefused_data()
    {
        // The rows get one step further each: no file, a file that does not parse, JSON without
        // groups, and groups with nothing in them.
        QTest::addColumn<QByteArray>("content"); // empty: no file
        QTest::addColumn<QString>("why");
        QTest::newRow("no file") << QByteArray() << "cannot read";
        QTest::newRow("not JSON") << QByteArray("{\"groups\": [") << "is not JSON";
        QTest::newRow("another JSON") << QByteArray("{\"passed\": 3}") << "no sscard-check";
        QTest::newRow("no checks") << QByteArray("{\"groups\": []}") << "holds no checks";
    }

    void baselineRefused()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, why);
        QTemporaryDir dir;
        const QString baseline = dir.filePath("baseline.json");
        // For the row without content the path is passed on all the same, naming a file that does
        // not exist.
        if (!content.isEmpty()) {
            // The file object ends with this block, which flushes and closes it before the checker
            // starts to read.
            QFile file(baseline);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        const CheckRun run = runCheck({"--library", SSCARD_SIMULATOR, "--baseline", baseline},
                                      dir.filePath("report.json"));
        QCOMPARE(run.exitCode, 66);
        QVERIFY2(run.err.contains("--baseline: ") && run.err.contains(why), qPrintable(run.err));
        // Even the header is missing from the output, which shows that the run stopped before it
        // reported anything.
        QVERIFY(run.out.isEmpty());
    }
};

// Sets up a QCoreApplication without a GUI, which is enough for QProcess and lets the tests run
// without a display. The moc include after it is needed because the Q_OBJECT class is defined in
// this source file.
QTEST_GUILESS_MAIN(CheckBaselineTest)
#include "tst_check_baseline.moc"
