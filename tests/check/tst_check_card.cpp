// The checks of the reader and the card (the reader, direct, chains and
// answers groups): faults planted in the simulator, a driver that accepts
// anything, the ATR's format, the card type and the check information.
#include "checkreport.h"

#include <QtTest>

#include <nlohmann/json.hpp>

// Each test runs the checker as a whole through runCheck and then reads its exit code, JSON report
// and printed text. The driver under check is either the simulator, given a file of fault rules,
// or the scripted driver, given a plan of answers. The two _data methods feed rows to the test of
// the same name, and each row leads to a run of its own. Expected results are strings of the form
// "group/name: words", split at the first ": ". Plan and fault files live in a temporary folder
// that must outlast the run that reads them.
class CheckCardTest : public QObject
{
    Q_OBJECT

private slots:
    // The card type chosen is the one the card functions get: the default
    // card lies in the contact slot, where type 2 does not look.
    void cardType()
    {
        const CheckRun run =
            runCheck({"--library", SSCARD_SIMULATOR, "--only", "direct", "--card-type", "2"});
        QCOMPARE(run.exitCode, 1);
        // Only the start of the outcome is compared, so the text after the status may change
        // freely.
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
        QTest::addColumn<QStringList>("skipped"); // group/name: words the reason holds

        // The rule has no count, so every call fails, as the 20 of 20 shows. One check carries the
        // failure and the others that meet the same status are skipped with a pointer to it.
        QTest::newRow("a read that fails")
            << "[{\"function\": \"iReadCard\", \"status\": -40, \"message\": \"卡片读写超时\"}]"
            << QStringList{"direct/read card: -40 \"卡片读写超时\""}
            << QStringList{"direct/basic information", "chains/basic information",
                           "direct/refuses an unknown file", "answers/iReadCard"}
            // One status of one function is one failure.
            << QStringList{"chains/read card: see direct/read card: iReadCard answered -40",
                           "timing/iReadCard: see direct/read card: failed 20 of 20 calls"};
        // The rule covers every function, yet only what needs a card may fail. The card read is
        // skipped, not failed, because its input comes from the basic information that was
        // refused.
        QTest::newRow("the card taken out")
            << "[{\"function\": \"*\", \"slot\": \"none\"}]"
            << QStringList{"direct/basic information: -12", "reader/power on: no card in seat"}
            << QStringList{"reader/open AUTO", "reader/seat status", "direct/refuses card type 5",
                           "answers/iReadCardBas"}
            << QStringList{"answers/basic information twice: see direct/basic information: "
                           "iReadCardBas answered -12",
                           "direct/read card: needs the check information from the basic "
                           "information, but iReadCardBas answered -12"};
        // The first call goes through and just the next one is faulted, so the single read passes
        // and the repeated one fails. The angle brackets, ampersand and quotes in the message have
        // to be escaped in JSON and XML, which takes the reports through that case too.
        QTest::newRow("a second read that differs")
            << "[{\"function\": \"iReadCardBas\", \"after\": 1, \"count\": 1, \"status\": -41, "
               "\"message\": \"<读卡器> & \\\"故障\\\"\"}]"
            << QStringList{"answers/basic information twice: -41 \"<读卡器> & \\\"故障\\\"\""}
            << QStringList{"direct/basic information", "chains/read card"} << QStringList{};
        QTest::newRow("a chain step that refuses")
            << "[{\"function\": \"iReadCardBas_HSM_Step2\", \"status\": -18, \"message\": "
               "\"内部认证失败\"}]"
            << QStringList{"chains/basic information: iReadCardBas_HSM_Step2"}
            << QStringList{"chains/read card", "direct/basic information"}
            << QStringList{"timing/iReadCardBas_HSM_Step2: see chains/basic information: failed "
                           "20 of 20"};
        // One bad answer fails two checks, since power on also goes by the seat status and finds
        // no card there.
        QTest::newRow("a seat status that is no slot state")
            << "[{\"function\": \"ICC_Reader_GetStatus\", \"status\": -30}]"
            << QStringList{"reader/seat status: no slot state for seat 1: -30",
                           "reader/power on: no card in seat"}
            << QStringList{"reader/open AUTO", "reader/closed handle refused"} << QStringList{};
    }

    void faultRules()
    {
        QFETCH(QString, faults);
        QFETCH(QStringList, failing);
        QFETCH(QStringList, passing);
        QFETCH(QStringList, skipped);
        QTemporaryDir dir;
        QFile file(dir.filePath("faults.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(faults.toUtf8());
        // Closing flushes the buffered text, so the checker's process finds the whole file.
        file.close();

        // No --only here: the rows name checks from the reader, direct, chains, answers and timing
        // groups, so all of these must run.
        const CheckRun run = runCheck({"--library", SSCARD_SIMULATOR}, {}, file.fileName());
        QVERIFY2(run.exitCode == 1, notPassed(run).constData());
        verifyFailed(run, failing);
        // A failed QVERIFY inside a helper returns from the helper only, so the test has to stop
        // itself here.
        if (QTest::currentTestFailed())
            return;
        // The printed line carries the check's name without its group: "direct/read card: -40 ..."
        // is cut to "read card" and looked for as "FAIL  read card: ".
        for (const QString &expected : failing)
            QVERIFY2(
                run.out.contains("FAIL  " + expected.section(": ", 0, 0).section('/', 1) + ": "),
                qPrintable(run.out));
        for (const QString &check : passing)
            QVERIFY2(outcome(run.json, check).startsWith("pass"),
                     qPrintable(check + " -> " + outcome(run.json, check)));
        // The words must open the reason, not just occur in it. Everything after the first ": " is
        // kept, later separators included: "chains/read card: see direct/read card: ..." requires
        // "skip: see direct/read card: ...".
        for (const QString &expected : skipped) {
            const QString found = outcome(run.json, expected.section(": ", 0, 0));
            QVERIFY2(found.startsWith("skip: " + expected.section(": ", 1)),
                     qPrintable(expected + " -> " + found));
        }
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
        // Both ways of reading the basic information give the same usable fields, so the checks
        // that depend on them run instead of being skipped.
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
            "direct/read card agrees with the basic information: answered 0 \"AAAAAAAAA\"",
            "chains/basic information refuses a changed field: iReadCardBas_HSM_Step2 accepted it",
        };
        verifyFailed(run, failing);
        if (QTest::currentTestFailed())
            return;
        // The plain chain still passes, so what fails above is the missing refusal of a changed
        // field and not the chain itself.
        QVERIFY(outcome(run.json, "chains/basic information").startsWith("pass"));
    }

    // An ATR's length must be the one its own format bytes give.
    void atrFormat_data()
    {
        QTest::addColumn<QString>("atr");
        QTest::addColumn<QString>("expected");
        // 6E announces two interface bytes and 14 historical bytes: 2 + 2 + 14 = 18, the length
        // given.
        QTest::newRow("T=0, 14 historical bytes") << "3B6E00008638413320020053534341524431"
                                                  << "pass";
        // The same 18 bytes, but 6C counts 12 historical bytes: 2 + 2 + 12 = 16.
        QTest::newRow("T0 counts 12 historical bytes, 14 follow")
            << "3B6C00008638413320020053534341524431"
            << "fail: ICC_Reader_PowerOn(seat 1) answered an ATR of 18 bytes whose format bytes "
               "give 16";
        // 80 announces one more format byte and no historical bytes, and that byte, 01, selects
        // T=1, which calls for a check byte: 80 xor 01 = 81.
        QTest::newRow("T=1 with its check byte") << "3B800181"
                                                 << "pass";
        QTest::newRow("T=1 without its check byte")
            << "3B8001"
            << "fail: ICC_Reader_PowerOn(seat 1) answered an ATR of 3 bytes";
        // F0 announces four interface bytes and none follows, so no total can be worked out, only
        // that more is needed.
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

    // Without usable basic information the card checks are skipped and say
    // how to go on; with --check-info they run.
    void checkInformation()
    {
        // No plan is given, so the scripted driver's own default answer has to serve, and it holds
        // no usable check information.
        const CheckRun without = runCheck({"--library", SSCARD_SCRIPTED, "--only", "direct"});
        QVERIFY2(outcome(without.json, "direct/read card")
                         .startsWith("skip: needs the check "
                                     "information") &&
                     outcome(without.json, "direct/read card").endsWith("--check-info gives it"),
                 qPrintable(outcome(without.json, "direct/read card")));
        // The two fields stand in the opposite order to the basic information's answer, where
        // 31570864X comes first. The expected failure names iReadCard, which shows that the call
        // was made; the scripted driver's answer is not meant to pass.
        const CheckRun given = runCheck({"--library", SSCARD_SCRIPTED, "--only", "direct",
                                         "--check-info", "320200D156|31570864X|"});
        QVERIFY2(outcome(given.json, "direct/read card").startsWith("fail: iReadCard of"),
                 qPrintable(outcome(given.json, "direct/read card")));
    }
};

QTEST_GUILESS_MAIN(CheckCardTest)
#include "tst_check_card.moc"
