// The timing group: the calls --only and --repeat make, --max-ms and
// --deadline, and the growth of resident memory over the calls.
#include "checkreport.h"

#include <QtTest>

#include <nlohmann/json.hpp>

// Runs the checker with chosen options through runCheck, then reads its exit code and its JSON
// report, where each group holds a list of checks. The helpers outcome and field reach one check
// by its "group/name" path. A plan file scripts the driver with known delays or leaks, so that a
// limit is broken on purpose. Each test makes its own directory and plans, so the tests can run in
// any order.
class CheckTimingTest : public QObject
{
    Q_OBJECT

private slots:
    // --only runs the groups named, --repeat sets the calls the timing makes
    // of each function; too few calls give no verdict on memory.
    void onlyAndRepeat()
    {
        const CheckRun run =
            runCheck({"--library", SSCARD_SIMULATOR, "--only", "timing,reader", "--repeat", "5"});
        QVERIFY2(run.exitCode == 0, notPassed(run).constData());
        QStringList run_;
        // Checks of a group that was left out are still in the report, marked by their reason, so
        // the groups that ran are those with a check carrying another reason. A group is added
        // once for each such check, hence the removal of duplicates.
        for (const nlohmann::json &group : run.json["groups"])
            for (const nlohmann::json &check : group["checks"])
                if (check["reason"] != "not run: the group is not in --only")
                    run_ << QString::fromStdString(group["name"].get<std::string>());
        run_.removeDuplicates();
        // The symbols group runs though --only does not name it, and the order is the report's:
        // reader comes before timing although the option names timing first.
        QCOMPARE(run_, (QStringList{"symbols", "reader", "timing"}));
        const nlohmann::json *timing = findCheck(run.json, "timing", "iReadCard_HSM_Step2");
        QVERIFY(timing);
        const nlohmann::json &measured = (*timing)["measurements"];
        QCOMPARE(measured["calls"].get<int>(), 5);
        QVERIFY(measured["medianMs"].get<double>() > 0);
        QVERIFY(measured["medianMs"].get<double>() <= measured["p95Ms"].get<double>());
        QVERIFY(measured["p95Ms"].get<double>() <= measured["maxMs"].get<double>());
        // 80 calls at --repeat 5 are 16 for each repeat. 200 / 16 is 12.5, rounded up to 13, which
        // gives 208 calls.
        QCOMPARE(outcome(run.json, "timing/memory growth"),
                 QString("skip: needs at least 200 calls, made 80: --repeat 13"));
    }

    // --deadline bounds the run and --max-ms the median of a timed call.
    void timeLimits()
    {
        QTemporaryDir dir;
        const QString plan = writePlan(dir, {{"ICC_Reader_Libinfo", {{"delayMs", 30}}},
                                             {"iReadCardBas", {{"answer", "a|b|c|d|"}}}});
        const CheckRun slow = runCheck({"--library", SSCARD_SCRIPTED, "--only", "timing",
                                        "--repeat", "3", "--max-ms", "ICC_Reader_Libinfo=10"},
                                       {}, {}, plan);
        QCOMPARE(slow.exitCode, 1);
        QVERIFY2(outcome(slow.json, "timing/ICC_Reader_Libinfo")
                     .contains("the median is over the limit of 10 ms"),
                 qPrintable(outcome(slow.json, "timing/ICC_Reader_Libinfo")));
        QCOMPARE(field(slow.json, "timing/ICC_Reader_Libinfo", "kind"), QString("time limit"));
        // The limit holds for the function it names; another function timed in the same run still
        // passes.
        QVERIFY(outcome(slow.json, "timing/ICC_Reader_GetDevID").startsWith("pass"));

        const QString hang = writePlan(dir, {{"*", {{"delayMs", 400}}}});
        QElapsedTimer timer;
        timer.start();
        const CheckRun late =
            runCheck({"--library", SSCARD_SCRIPTED, "--deadline", "1"}, {}, {}, hang);
        QVERIFY(timer.elapsed() < 20000);
        QCOMPARE(late.exitCode, 1);
        int deadlineFailures = 0;
        // Each comparison adds 0 or 1: a check counts when its reason names the deadline and it
        // failed, not when it was merely skipped.
        for (const nlohmann::json &group : late.json["groups"])
            for (const nlohmann::json &check : group["checks"])
                deadlineFailures +=
                    check["reason"].get<std::string>().find("deadline") != std::string::npos &&
                    check["outcome"] == "fail";
        QVERIFY(deadlineFailures >= 1);
    }

    // Memory a driver never frees grows with the calls: the timing names it.
    void leak()
    {
#ifdef __SANITIZE_ADDRESS__
        QSKIP("resident memory is no measure of leaks under AddressSanitizer");
#endif
        QTemporaryDir dir;
        // No --repeat is given below, so the default has to reach the 200 calls a verdict on
        // memory needs.
        const QString plan = writePlan(dir, {{"ICC_Reader_Libinfo", {{"leakBytes", 256 * 1024}}},
                                             {"iReadCardBas", {{"answer", "a|b|c|d|"}}}});
        const CheckRun run =
            runCheck({"--library", SSCARD_SCRIPTED, "--only", "timing"}, {}, {}, plan);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(outcome(run.json, "timing/memory growth").contains("likely a leak"),
                 qPrintable(outcome(run.json, "timing/memory growth")));
        // The same run without the plan has to pass, which ties the failure above to the scripted
        // leak and not to growth of the checker itself.
        const CheckRun sound = runCheck({"--library", SSCARD_SCRIPTED, "--only", "timing"});
        QVERIFY2(outcome(sound.json, "timing/memory growth").startsWith("pass"),
                 qPrintable(outcome(sound.json, "timing/memory growth")));
    }
};

QTEST_GUILESS_MAIN(CheckTimingTest)
#include "tst_check_timing.moc"
