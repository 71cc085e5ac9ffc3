// sscard-check as a tester runs it: its exit status, its report lines, and
// its JSON and JUnit files read back.
#include "drivercontract.h"

#include <QtTest>

#include <nlohmann/json.hpp>

#include <fstream>

namespace {

struct CheckRun
{
    int exitCode = -1;
    QString out;
    QString err;
    nlohmann::json json;
    QByteArray junit;
};

struct Card
{
    QTemporaryDir dir;
    QString path;
};

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A persisting copy of the default card, so that any change shows in the file.
std::unique_ptr<Card> persistingCard()
{
    auto card = std::make_unique<Card>();
    card->path = card->dir.filePath("card.json");
    nlohmann::json image = nlohmann::json::parse(readAll(SSCARD_DEFAULT_CARD).toStdString());
    image["persist"] = true;
    QFile file(card->path);
    if (!file.open(QIODevice::WriteOnly))
        return nullptr;
    file.write(QByteArray::fromStdString(image.dump(2)));
    return card;
}

// Runs the checker on a driver with the simulator's variables set as given
// (and any the caller's environment had removed).
CheckRun runCheck(const QStringList &arguments, const QString &card = {},
                  const QString &faults = {}, const QString &plan = {})
{
    QTemporaryDir dir;
    const QString json = dir.filePath("report.json");
    const QString junit = dir.filePath("report.xml");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *variable : {"SSCARD_SIM_CARD", "SSCARD_SIM_FAULTS", "SSCARD_SIM_TRACE"})
        environment.remove(variable);
    if (!card.isEmpty())
        environment.insert("SSCARD_SIM_CARD", card);
    if (!faults.isEmpty())
        environment.insert("SSCARD_SIM_FAULTS", faults);
    if (!plan.isEmpty())
        environment.insert("SSCARD_SCRIPTED_PLAN", plan);
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(SSCARD_CHECK_PROGRAM, QStringList{"--json", json, "--junit", junit} + arguments);
    CheckRun run;
    if (!process.waitForFinished(100000))
        return run;
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    const QByteArray report = readAll(json);
    if (!report.isEmpty())
        run.json = nlohmann::json::parse(report.toStdString(), nullptr, false);
    run.junit = readAll(junit);
    return run;
}

const nlohmann::json *findCheck(const nlohmann::json &report, const std::string &group,
                                const std::string &name)
{
    for (const nlohmann::json &g : report["groups"])
        if (g["name"] == group)
            for (const nlohmann::json &check : g["checks"])
                if (check["name"] == name)
                    return &check;
    return nullptr;
}

QString outcome(const nlohmann::json &report, const QString &groupAndName)
{
    const QStringList parts = groupAndName.split('/');
    const nlohmann::json *check =
        findCheck(report, parts[0].toStdString(), parts.mid(1).join('/').toStdString());
    if (check == nullptr)
        return "missing";
    return QString::fromStdString((*check)["outcome"].get<std::string>() + ": " +
                                  (*check)["reason"].get<std::string>());
}

// The JUnit file against the JSON report: one testcase per check, a
// failure (with the reason as its message) for each failed one.
QString lastLine(const QString &text)
{
    return text.trimmed().section('\n', -1);
}

// Each "group/check: words" failed, with those words in its reason.
void verifyFailed(const CheckRun &run, const QStringList &failing)
{
    for (const QString &expected : failing) {
        const QString check = expected.section(": ", 0, 0);
        const QString found = outcome(run.json, check);
        QVERIFY2(found.startsWith("fail: ") && found.contains(expected.section(": ", 1)),
                 qPrintable(check + " -> " + found));
    }
}

// The readable report ends with the counts the JSON report holds.
void verifyTotalsLine(const CheckRun &run)
{
    QCOMPARE(lastLine(run.out), QString("%1 passed, %2 failed, %3 skipped")
                                    .arg(run.json["passed"].get<int>())
                                    .arg(run.json["failed"].get<int>())
                                    .arg(run.json["skipped"].get<int>()));
}

void compareJUnit(const CheckRun &run)
{
    QXmlStreamReader xml(run.junit);
    int testcases = 0;
    QStringList failures;
    QString group;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        if (xml.name() == QLatin1String("testcase")) {
            ++testcases;
            group = xml.attributes().value("classname").toString() + "/" +
                    xml.attributes().value("name").toString();
        } else if (xml.name() == QLatin1String("failure")) {
            failures << group + ": " + xml.attributes().value("message").toString();
        }
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QStringList expected;
    int checks = 0;
    for (const nlohmann::json &g : run.json["groups"])
        for (const nlohmann::json &check : g["checks"]) {
            ++checks;
            if (check["outcome"] == "fail")
                expected << QString::fromStdString(g["name"].get<std::string>() + "/" +
                                                   check["name"].get<std::string>() + ": " +
                                                   check["reason"].get<std::string>());
        }
    QCOMPARE(testcases, checks);
    QCOMPARE(failures, expected);
}

// What a failed run has to say, short enough for a test message.
QByteArray notPassed(const CheckRun &run)
{
    QStringList lines;
    for (const QString &line : run.out.split('\n'))
        if (line.startsWith("  FAIL") || line.startsWith("  SKIP"))
            lines << line;
    return (lines.join('\n') + '\n' + run.err).toUtf8();
}

const QStringList kGroups = {"symbols", "answers", "reader", "direct",
                             "chains",  "changes", "timing"};

} // namespace

class CheckTest : public QObject
{
    Q_OBJECT

private slots:
    // Every group passes on the default card, within the time a CI job
    // waits, and the card is left as it was.
    void simulatorPasses()
    {
        const auto card = persistingCard();
        QVERIFY(card);
        const QByteArray before = readAll(card->path);
        const CheckRun run = runCheck({"--library", SSCARD_SIMULATOR}, card->path);
        QVERIFY2(run.exitCode == 0, notPassed(run).constData());
        QVERIFY(!run.json.is_discarded());
        QCOMPARE(run.json["failed"].get<int>(), 0);
        QCOMPARE(run.json["checker"].get<std::string>(),
                 std::string("sscard-check " SSCARD_CHECK_VERSION));
        QCOMPARE(run.json["library"].get<std::string>(), std::string(SSCARD_SIMULATOR));
        QStringList groups;
        for (const nlohmann::json &group : run.json["groups"]) {
            const QString name = QString::fromStdString(group["name"].get<std::string>());
            groups << name;
            int passed = 0;
            for (const nlohmann::json &check : group["checks"]) {
                passed += check["outcome"] == "pass" || check["name"] == "memory growth" ? 1 : 0;
                if (name == "changes")
                    QCOMPARE(QString::fromStdString(check["outcome"].get<std::string>()),
                             QString("skip"));
            }
            if (name != "changes")
                QVERIFY2(passed == int(group["checks"].size()), qPrintable(name));
        }
        QCOMPARE(groups, kGroups);
        QCOMPARE(readAll(card->path), before);

        // The refusals the card must make, and what every answer promises.
        for (const char *check :
             {"symbols/exports", "direct/refuses card type -1", "direct/refuses a 64 KiB text",
              "chains/read card refuses a changed field", "answers/iReadCardBas",
              "answers/ICC_Reader_PowerOn"})
            QVERIFY2(outcome(run.json, check).startsWith("pass"), check);
#ifdef __SANITIZE_ADDRESS__
        QVERIFY(outcome(run.json, "timing/memory growth").startsWith("skip"));
#else
        QVERIFY(outcome(run.json, "timing/memory growth").startsWith("pass"));
#endif
        QCOMPARE(lastLine(run.out), QString("%1 passed, 0 failed, %2 skipped")
                                        .arg(run.json["passed"].get<int>())
                                        .arg(run.json["skipped"].get<int>()));
        for (const QString &group : kGroups)
            QVERIFY2(run.out.contains("\n" + group + "\n  PASS  ") || group == "changes",
                     qPrintable(group));
        compareJUnit(run);
    }

    // With --allow-changes the card is written, debited, its PIN reset and
    // unblocked, and the card image shows it.
    void simulatorChanges()
    {
        const auto card = persistingCard();
        QVERIFY(card);
        const CheckRun run = runCheck(
            {"--library", SSCARD_SIMULATOR, "--allow-changes", "--pin-pad", "--only", "changes"},
            card->path);
        QVERIFY2(run.exitCode == 0, notPassed(run).constData());
        QCOMPARE(run.json["groups"].size(), std::size_t(1));
        for (const nlohmann::json &check : run.json["groups"][0]["checks"])
            QVERIFY2(check["outcome"] == "pass", qPrintable(QString::fromStdString(check.dump())));
        QCOMPARE(run.json["passed"].get<int>(), 10);
        const nlohmann::json image = nlohmann::json::parse(readAll(card->path).toStdString());
        QCOMPARE(image["debit"]["records"].size(), std::size_t(2));
        QCOMPARE(image["debit"]["records"][0]["amount"].dump(), std::string("\"0.01\""));
    }

    // --only runs the groups named, --repeat sets the calls the timing makes
    // of each function; too few calls give no verdict on memory.
    void onlyAndRepeat()
    {
        const CheckRun run =
            runCheck({"--library", SSCARD_SIMULATOR, "--only", "timing,reader", "--repeat", "5"});
        QVERIFY2(run.exitCode == 0, notPassed(run).constData());
        QStringList groups;
        for (const nlohmann::json &group : run.json["groups"])
            groups << QString::fromStdString(group["name"].get<std::string>());
        QCOMPARE(groups, (QStringList{"reader", "timing"}));
        const nlohmann::json *timing = findCheck(run.json, "timing", "iReadCard_HSM_Step2");
        QVERIFY(timing);
        const nlohmann::json &measured = (*timing)["measurements"];
        QCOMPARE(measured["calls"].get<int>(), 5);
        QVERIFY(measured["medianMs"].get<double>() > 0);
        QVERIFY(measured["medianMs"].get<double>() <= measured["p95Ms"].get<double>());
        QVERIFY(measured["p95Ms"].get<double>() <= measured["maxMs"].get<double>());
        QCOMPARE(outcome(run.json, "timing/memory growth"),
                 QString("skip: needs at least 200 calls, made 80: --repeat 13"));
    }

    // The card type chosen is the one the card functions get: the default
    // card lies in the contact slot, where type 2 does not look.
    void cardType()
    {
        const CheckRun run =
            runCheck({"--library", SSCARD_SIMULATOR, "--only", "direct", "--card-type", "2"});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(outcome(run.json, "direct/basic information")
                     .startsWith("fail: iReadCardBas(2) answered -12"),
                 qPrintable(outcome(run.json, "direct/basic information")));
        QVERIFY(outcome(run.json, "direct/refuses card type 5").startsWith("pass"));
        QCOMPARE(run.json["cardType"].get<int>(), 2);
    }

    // A fault planted in the simulator fails the checks that meet it, with
    // the status and message it answered; the checks that need the failed
    // one are skipped, the others still pass.
    void faultRules_data()
    {
        QTest::addColumn<QString>("faults");
        QTest::addColumn<QStringList>("failing"); // group/name: words the reason holds
        QTest::addColumn<QStringList>("passing");

        QTest::newRow("a read that fails")
            << "[{\"function\": \"iReadCard\", \"status\": -40, \"message\": \"卡片读写超时\"}]"
            << QStringList{"direct/read card: -40 \"卡片读写超时\"",
                           "chains/read card: iReadCard answered -40",
                           "timing/iReadCard: failed 20 of 20 calls"}
            << QStringList{"direct/basic information", "chains/basic information",
                           "direct/refuses an unknown file", "answers/iReadCard"};
        QTest::newRow("the card taken out")
            << "[{\"function\": \"*\", \"slot\": \"none\"}]"
            << QStringList{"direct/basic information: -12", "reader/power on: no card in seat",
                           "answers/basic information twice: -12"}
            << QStringList{"reader/open AUTO", "reader/seat status", "direct/refuses card type 5",
                           "answers/iReadCardBas"};
        QTest::newRow("a second read that differs")
            << "[{\"function\": \"iReadCardBas\", \"after\": 1, \"count\": 1, \"status\": -41, "
               "\"message\": \"<读卡器> & \\\"故障\\\"\"}]"
            << QStringList{"answers/basic information twice: -41 \"<读卡器> & \\\"故障\\\"\""}
            << QStringList{"direct/basic information", "chains/read card"};
        QTest::newRow("a chain step that refuses")
            << "[{\"function\": \"iReadCardBas_HSM_Step2\", \"status\": -18, \"message\": "
               "\"内部认证失败\"}]"
            << QStringList{"chains/basic information: iReadCardBas_HSM_Step2",
                           "timing/iReadCardBas_HSM_Step2: failed 20 of 20"}
            << QStringList{"chains/read card", "direct/basic information"};
        QTest::newRow("a seat status that is no slot state")
            << "[{\"function\": \"ICC_Reader_GetStatus\", \"status\": -30}]"
            << QStringList{"reader/seat status: no slot state for seat 1: -30",
                           "reader/power on: no card in seat"}
            << QStringList{"reader/open AUTO", "reader/closed handle refused"};
    }

    void faultRules()
    {
        QFETCH(QString, faults);
        QFETCH(QStringList, failing);
        QFETCH(QStringList, passing);
        QTemporaryDir dir;
        QFile file(dir.filePath("faults.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(faults.toUtf8());
        file.close();

        const CheckRun run = runCheck({"--library", SSCARD_SIMULATOR}, {}, file.fileName());
        QVERIFY2(run.exitCode == 1, notPassed(run).constData());
        verifyFailed(run, failing);
        if (QTest::currentTestFailed())
            return;
        for (const QString &expected : failing)
            QVERIFY2(
                run.out.contains("FAIL  " + expected.section(": ", 0, 0).section('/', 1) + ": "),
                qPrintable(run.out));
        for (const QString &check : passing)
            QVERIFY2(outcome(run.json, check).startsWith("pass"),
                     qPrintable(check + " -> " + outcome(run.json, check)));
        verifyTotalsLine(run);
        if (QTest::currentTestFailed())
            return;
        compareJUnit(run);
    }

    // A driver with one fault planted per function: each fault is named by
    // the check that meets it, and none stops the run.
    void faultyLibrary()
    {
        QTemporaryDir dir;
        QFile plan(dir.filePath("plan.json"));
        QVERIFY(plan.open(QIODevice::WriteOnly));
        plan.write(nlohmann::json{
            {"iReadCardBas", {{"answer", "a|b|31570864X|320200D156|"}}},
            {"ICC_Reader_PowerOn", {{"answerHex", "3B6900001100000000A0000000"}}},
            {"ICC_Reader_Application", {{"answerHex", "9000AB"}, {"status", 2}}},
            {"ICC_Reader_Open", {{"answer", "AUTO"}, {"invalidUtf8", true}}},
            {"ICC_Reader_Libinfo", {{"answer", "info"}, {"overrun", 1}}},
            {"ICC_Reader_GetDevID", {{"unterminated", true}}},
            {"ICC_Reader_Version", {{"crash", true}}},
            {"iReadCardBas_HSM_Step1tostep2", {{"hang", true}}},
            {"iReadCard_HSM_Step1", {{"exit", 3}}},
            {"iReadDebitRecord", {{"status", -7}, {"answer", ""}}},
        }
                       .dump()
                       .c_str());
        plan.close();

        const CheckRun run =
            runCheck({"--library", SSCARD_SCRIPTED_WITHOUT_DEBIT, "--timeout", "2"}, {}, {},
                     plan.fileName());
        QCOMPARE(run.exitCode, 1);
        const QStringList failing = {
            QString("symbols/exports: 1 of %1 functions missing: iDoDebit")
                .arg(sscard::contract::kFunctionCount),
            "reader/library information: ICC_Reader_Libinfo wrote past the 256-byte buffer (info)",
            "answers/ICC_Reader_Libinfo: wrote past the 256-byte buffer (info)",
            "reader/device identifier: ICC_Reader_GetDevID: no terminating zero within the "
            "256-byte "
            "buffer",
            "answers/ICC_Reader_GetDevID: no terminating zero within the 256-byte buffer",
            "reader/version: crashed with SIGSEGV",
            "answers/reader version twice: in ICC_Reader_Version",
            "chains/basic information: iReadCardBas_HSM_Step1tostep2 did not return within 2 s",
            "chains/read card: the process ended with exit status 3 in iReadCard_HSM_Step1",
            "answers/ICC_Reader_Open: invalid UTF-8",
            "answers/iReadDebitRecord: failure with an empty message",
            "reader/APDU SELECT 3F00: length 2, but 3 bytes written",
            "answers/ICC_Reader_Application: length 2, but 3 bytes written",
        };
        verifyFailed(run, failing);
        if (QTest::currentTestFailed())
            return;
        // The run went on past every fault, to the last group.
        QStringList groups;
        for (const nlohmann::json &group : run.json["groups"])
            groups << QString::fromStdString(group["name"].get<std::string>());
        QCOMPARE(groups, kGroups);
        QVERIFY(outcome(run.json, "reader/open AUTO").startsWith("pass"));
        QVERIFY(outcome(run.json, "reader/power on").startsWith("pass"));
        verifyTotalsLine(run);
        if (QTest::currentTestFailed())
            return;
        compareJUnit(run);
    }

    // A driver that answers success to anything: every refusal it owes, and
    // every answer that does not add up, fails its check.
    void acceptingLibrary()
    {
        QTemporaryDir dir;
        QFile plan(dir.filePath("plan.json"));
        QVERIFY(plan.open(QIODevice::WriteOnly));
        plan.write(nlohmann::json{
            {"iReadCardBas", {{"answer", "a|b|31570864X|320200D156|"}}},
            {"iReadCardBas_HSM_Step2", {{"answer", "a|b|31570864X|320200D156|"}}},
            {"ICC_Reader_Version", {{"answer", "V1.0"}, {"length", 9999}}},
        }
                       .dump()
                       .c_str());
        plan.close();

        const CheckRun run =
            runCheck({"--library", SSCARD_SCRIPTED, "--only", "reader,direct,chains"}, {}, {},
                     plan.fileName());
        QCOMPARE(run.exitCode, 1);
        const QStringList failing = {
            "reader/version: ICC_Reader_Version: versionLength 9999 outside 0 to 256",
            "reader/power on: answered an ATR that starts with neither 3B nor 3F: 9000",
            "reader/closed handle refused: on the closed handle ICC_Reader_Close answered 0",
            "direct/refuses card type 0: iReadCardBas accepted it: 0",
            "direct/refuses an unknown file: iReadCard accepted it",
            "direct/read card agrees with the basic information: answered 0 \"iReadCard\"",
            "chains/basic information refuses a changed field: iReadCardBas_HSM_Step2 accepted it",
        };
        verifyFailed(run, failing);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(outcome(run.json, "chains/basic information").startsWith("pass"));
    }

    // An ATR's length must be the one its own format bytes give.
    void atrFormat_data()
    {
        QTest::addColumn<QString>("atr");
        QTest::addColumn<QString>("expected");
        QTest::newRow("T=0, 14 historical bytes") << "3B6E00008638413320020053534341524431"
                                                  << "pass";
        QTest::newRow("T0 counts 12 historical bytes, 14 follow")
            << "3B6C00008638413320020053534341524431"
            << "fail: ICC_Reader_PowerOn(seat 1) answered an ATR of 18 bytes whose format bytes "
               "give 16";
        QTest::newRow("T=1 with its check byte") << "3B800181"
                                                 << "pass";
        QTest::newRow("T=1 without its check byte")
            << "3B8001"
            << "fail: ICC_Reader_PowerOn(seat 1) answered an ATR of 3 bytes";
        QTest::newRow("interface bytes cut short")
            << "3BF0"
            << "fail: ICC_Reader_PowerOn(seat 1) answered an ATR of 2 bytes whose "
               "format bytes give more";
    }

    void atrFormat()
    {
        QFETCH(QString, atr);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        QFile plan(dir.filePath("plan.json"));
        QVERIFY(plan.open(QIODevice::WriteOnly));
        plan.write(nlohmann::json{{"ICC_Reader_PowerOn", {{"answerHex", atr.toStdString()}}}}
                       .dump()
                       .c_str());
        plan.close();
        const CheckRun run =
            runCheck({"--library", SSCARD_SCRIPTED, "--only", "reader"}, {}, {}, plan.fileName());
        const QString found = outcome(run.json, "reader/power on");
        QVERIFY2(found.startsWith(expected), qPrintable(found));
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

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        QTest::newRow("help") << QStringList{"--help"} << 0 << "Usage: sscard-check [OPTION]...";
        QTest::newRow("version") << QStringList{"--version"} << 0
                                 << "sscard-check " SSCARD_CHECK_VERSION "\n";
        QTest::newRow("card type 5")
            << QStringList{"--card-type", "5"} << 64 << "--card-type takes 1, 2, 3 or 4";
        QTest::newRow("unknown group")
            << QStringList{"--only", "reader,nosuch"} << 64 << "no group 'nosuch'";
        QTest::newRow("unknown option") << QStringList{"--fast"} << 64 << "unknown option '--fast'";
        QTest::newRow("unknown short option") << QStringList{"-x"} << 64 << "unknown option '-x'";
        QTest::newRow("no value") << QStringList{"--library"} << 64
                                  << "option '--library' needs a value";
        QTest::newRow("timeout 0") << QStringList{"--timeout", "0"} << 64 << "--timeout takes";
    }

    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        QProcess process;
        process.start(SSCARD_CHECK_PROGRAM, arguments);
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), exitCode);
        const QString text = QString::fromUtf8(exitCode == 0 ? process.readAllStandardOutput()
                                                             : process.readAllStandardError());
        QVERIFY2(text.contains(output), qPrintable(text));
    }
};

QTEST_GUILESS_MAIN(CheckTest)
#include "tst_check.moc"
