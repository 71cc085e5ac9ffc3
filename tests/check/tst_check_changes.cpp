// The checks that change the card (--allow-changes, --pin-pad): on a
// persisting copy of the simulator's card, and on a driver with seven
// faults at once, most of them in those checks.
#include "checkreport.h"

#include <QtTest>

#include <nlohmann/json.hpp>

class CheckChangesTest : public QObject
{
    Q_OBJECT

private slots:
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
        int passed = 0;
        for (const nlohmann::json &group : run.json["groups"])
            for (const nlohmann::json &check : group["checks"]) {
                // The simulator's PIN pad holds an entry, so its own time
                // limit is never reached.
                if (group["name"] == "changes" && check["name"] == "PIN pad time limit")
                    QCOMPARE(check["outcome"].get<std::string>(), std::string("skip"));
                else if (group["name"] == "changes")
                    QVERIFY2(check["outcome"] == "pass",
                             qPrintable(QString::fromStdString(check.dump())));
                else if (group["name"] != "symbols")
                    QCOMPARE(check["reason"].get<std::string>(),
                             std::string("not run: the group is not in --only"));
                passed += group["name"] == "changes" && check["outcome"] == "pass" ? 1 : 0;
            }
        QCOMPARE(passed, 12);
        const nlohmann::json image = nlohmann::json::parse(readAll(card->path).toStdString());
        QCOMPARE(image["debit"]["records"].size(), std::size_t(2));
        QCOMPARE(image["debit"]["records"][0]["amount"].dump(), std::string("\"0.01\""));
        // The direct reset and unblock leave the PIN and its retry counter
        // as they found them.
        const nlohmann::json original =
            nlohmann::json::parse(readAll(SSCARD_DEFAULT_CARD).toStdString());
        QCOMPARE(image["pin"].dump(), original["pin"].dump());
    }

    // A driver with seven faults at once: one run names every one, each
    // with its kind, and the run lists the very testcases a run on the
    // simulator lists.
    void manyFaults()
    {
        QTemporaryDir dir;
        const QString plan = writePlan(
            dir, {{"iReadCardBas", {{"answer", "a|b|31570864X|320200D156|"}, {"overrun", 3}}},
                  {"iReadCard", {{"unterminated", true}}},
                  {"iReadDebitRecord", {{"invalidUtf8", true}}},
                  {"iReloadPIN", {{"crash", true}}},
                  {"iUnblockPIN", {{"hang", true}}},
                  {"iVerifyPIN", {{"status", -5}, {"answer", ""}}}});
        const QStringList options = {"--allow-changes", "--pin-pad", "--timeout", "3"};
        QElapsedTimer timer;
        timer.start();
        const CheckRun run =
            runCheck(QStringList{"--library", SSCARD_SCRIPTED_WITHOUT_UNBLOCK_STEP3} + options, {},
                     {}, plan);
        qInfo("seven faults: %lld ms", static_cast<long long>(timer.elapsed()));
        QCOMPARE(run.exitCode, 1);
        struct Expected
        {
            const char *check;
            const char *kind;
            const char *function;
        };
        for (const Expected &expected :
             {Expected{"answers/iReadCardBas", "overrun", "iReadCardBas"},
              Expected{"answers/iReadCard", "unterminated", "iReadCard"},
              Expected{"answers/iReadDebitRecord", "invalid UTF-8", "iReadDebitRecord"},
              Expected{"changes/reset PIN", "crash", "iReloadPIN"},
              Expected{"changes/unblock PIN", "time limit", "iUnblockPIN"},
              Expected{"answers/iVerifyPIN", "empty message", "iVerifyPIN"},
              Expected{"symbols/exports", "missing symbol", "iUnblockPIN_HSM_Step3"}}) {
            QVERIFY2(
                outcome(run.json, expected.check).startsWith("fail"),
                qPrintable(QString(expected.check) + " -> " + outcome(run.json, expected.check)));
            QCOMPARE(field(run.json, expected.check, "kind"), QString(expected.kind));
            QCOMPARE(field(run.json, expected.check, "function"), QString(expected.function));
        }
        QCOMPARE(field(run.json, "answers/iReadCardBas", "overrunBytes"), QString("3"));
        QCOMPARE(field(run.json, "answers/iReadCardBas", "buffer"), QString("out"));
        // The overrun is one failure: the checks that needed the basic
        // information went on with it.
        QVERIFY2(outcome(run.json, "direct/basic information").startsWith("pass"),
                 qPrintable(outcome(run.json, "direct/basic information")));
        QVERIFY(outcome(run.json, "timing/iReadCard").startsWith("pass"));
        QVERIFY(outcome(run.json, "changes/PIN unblock chain").contains("see symbols/exports"));
        compareJUnit(run);

        const CheckRun simulator = runCheck(QStringList{"--library", SSCARD_SIMULATOR} + options);
        QVERIFY2(simulator.exitCode == 0, notPassed(simulator).constData());
        QCOMPARE(testcaseNames(run.junit), testcaseNames(simulator.junit));
        // And so does a run of one group, one with callers at once, or a
        // driver that does not load.
        QCOMPARE(testcaseNames(runCheck({"--library", SSCARD_SIMULATOR, "--only", "reader"}).junit),
                 testcaseNames(simulator.junit));
        QCOMPARE(testcaseNames(
                     runCheck({"--library", SSCARD_SIMULATOR, "--only", "timing", "--threads", "2"})
                         .junit),
                 testcaseNames(simulator.junit));
        QCOMPARE(testcaseNames(runCheck({"--library", dir.filePath("none.so")}).junit),
                 testcaseNames(simulator.junit));
    }
};

QTEST_GUILESS_MAIN(CheckChangesTest)
#include "tst_check_changes.moc"
