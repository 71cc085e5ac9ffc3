// sscard-check --threads: the read-only calls from many threads and from two
// processes at once, each answer compared with the answer made alone.
#include "checkrun.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <nlohmann/json.hpp>

namespace {

// The checker on library with the scripted driver's plan, if any; its JSON
// report read back.
CheckRun runCheck(const QStringList &arguments, const QString &library, const QString &plan = {})
{
    QTemporaryDir dir;
    QString planFile;
    if (!plan.isEmpty()) {
        QFile file(dir.filePath("plan.json"));
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write(plan.toUtf8());
        planFile = file.fileName();
    }
    return runChecker(QStringList{"--library", library} + arguments, dir.filePath("report.json"),
                      {}, {{}, {}, planFile});
}

const nlohmann::json *threadsCheck(const CheckRun &run)
{
    if (!run.json.is_object())
        return nullptr;
    for (const nlohmann::json &group : run.json["groups"])
        for (const nlohmann::json &each : group["checks"])
            if (group["name"] == "timing" && each["name"] == "threads")
                return &each;
    return nullptr;
}

QString field(const nlohmann::json &object, const char *name)
{
    const auto found = object.find(name);
    return found != object.end() && found->is_string()
               ? QString::fromStdString(found->get<std::string>())
               : QString();
}

} // namespace

class CheckThreadsTest : public QObject
{
    Q_OBJECT

private slots:
    // A driver whose answers hold under callers at once passes; one that
    // formats an answer in a buffer every caller shares fails, naming the
    // function and what ran beside it, and no cardholder data.
    void races_data()
    {
        QTest::addColumn<QString>("library");
        QTest::addColumn<QString>("plan");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("function"); // at fault, when it fails
        QTest::addColumn<QStringList>("reasonHas");
        QTest::addColumn<QStringList>("reasonLacks");
        QTest::newRow("simulator")
            << SSCARD_SIMULATOR << QString() << QStringList{"--threads", "8"} << "pass" << QString()
            << QStringList{"from 8 threads and from two processes", "iReadCardBas"}
            << QStringList{};
        QTest::newRow("shared static buffer")
            << SSCARD_SCRIPTED
            << R"({"iReadCardBas": {"sharedBuffer": true, "answer": "ZHANG SAN|4401|"}})"
            << QStringList{"--threads", "8"} << "fail"
            << "iReadCardBas"
            << QStringList{"iReadCardBas from 8 threads: ",
                           "where alone it answered 0 \"AAAAA*AAA|9999|\"", "ran in another caller"}
            // One static buffer a process: the two processes do not meet.
            << QStringList{"ZHANG", "4401", "two processes:"};
        QTest::newRow("shared static buffer, cardholder data shown")
            << SSCARD_SCRIPTED
            << R"({"iReadCardBas": {"sharedBuffer": true, "answer": "ZHANG SAN|4401|"}})"
            << QStringList{"--threads", "2", "--show-cardholder-data"} << "fail"
            << "iReadCardBas"
            << QStringList{"iReadCardBas from 2 threads: ",
                           "alone it answered 0 \"ZHANG SAN|4401|\""}
            << QStringList{};
        // A fault of one function is one failure: the check it failed in
        // first is the one named.
        QTest::newRow("a function that failed before")
            << SSCARD_SCRIPTED << R"({"ICC_Reader_Libinfo": {"status": -11, "answer": "忙"}})"
            << QStringList{"--threads", "4"} << "skip" << QString()
            << QStringList{"see timing/ICC_Reader_Libinfo: ICC_Reader_Libinfo failed alone, with "
                           "-11"}
            << QStringList{};
        QTest::newRow("a function that crashed before")
            << SSCARD_SCRIPTED << R"({"ICC_Reader_GetDevID": {"crash": true}})"
            << QStringList{"--threads", "4"} << "pass" << QString()
            << QStringList{"left out: ICC_Reader_GetDevID, which ended the check's process "
                           "(crash): see "
                           "timing/ICC_Reader_GetDevID"}
            << QStringList{"ICC_Reader_Version, ICC_Reader_GetDevID"};
        QTest::newRow("a crash in the second process")
            << SSCARD_SCRIPTED << R"({"iReadDebitRecord": {"crashInFork": true}})"
            << QStringList{"--threads", "4"} << "fail"
            << "iReadDebitRecord"
            << QStringList{"the second process died of signal 11 (Segmentation fault) in "
                           "iReadDebitRecord"}
            << QStringList{"from 4 threads:"};
        // The crash of one caller is its call's, whatever the other callers
        // entered since, and names what ran beside it.
        QTest::newRow("a stray write in one thread")
            << SSCARD_SCRIPTED
            << R"({"iReadDebitRecord": [{"times": 30}, {"times": 1, "strayWrite": true,
                                         "delayMs": 20}, {}]})"
            << QStringList{"--threads", "8", "--repeat", "5"} << "fail"
            << "iReadDebitRecord"
            << QStringList{"crashed with SIGSEGV (Segmentation fault) in iReadDebitRecord, in "
                           "thread ",
                           "in other threads"}
            << QStringList{"of the driver's own"};
        QTest::newRow("without --threads")
            << SSCARD_SIMULATOR << QString() << QStringList{} << "skip" << QString()
            << QStringList{"not run: needs --threads"} << QStringList{};
    }

    void races()
    {
        QFETCH(QString, library);
        QFETCH(QString, plan);
        QFETCH(QStringList, options);
        QFETCH(QString, outcome);
        QFETCH(QString, function);
        QFETCH(QStringList, reasonHas);
        QFETCH(QStringList, reasonLacks);
#ifdef __SANITIZE_ADDRESS__
        if (plan.contains("strayWrite"))
            QSKIP("AddressSanitizer's own handler takes the fault and ends the process");
#endif
        const CheckRun run = runCheck(QStringList{"--only", "timing"} + options, library, plan);
        const nlohmann::json *check = threadsCheck(run);
        QVERIFY2(check != nullptr,
                 qPrintable(QString("exit %1\n%2\n%3").arg(run.exitCode).arg(run.out, run.err)));
        const QString reason = field(*check, "reason");
        QCOMPARE(field(*check, "outcome"), outcome);
        // The scripted driver's own faults fail other checks of the run.
        if (outcome == "fail" || library == SSCARD_SIMULATOR)
            QCOMPARE(run.exitCode, outcome == "fail" ? 1 : 0);
        QCOMPARE(field(*check, "function"), function);
        for (const QString &part : reasonHas)
            QVERIFY2(reason.contains(part), qPrintable(reason));
        for (const QString &part : reasonLacks)
            QVERIFY2(!reason.contains(part), qPrintable(reason));
        if (outcome != "pass" || library != SSCARD_SIMULATOR)
            return;
        // Every function was called many times in both races, none answered
        // otherwise than alone.
        for (const char *race : {"8 threads", "two processes"}) {
            const nlohmann::json &functions = (*check)["measurements"][race];
            QCOMPARE(functions.size(), std::size_t(6));
            for (const auto &[name, tally] : functions.items()) {
                QVERIFY2(tally["calls"].get<int>() >= 10 * (race[0] == '8' ? 8 : 2),
                         qPrintable(QString::fromStdString(name + ": " + tally.dump())));
                QCOMPARE(tally["mismatches"].get<int>() + tally["failures"].get<int>(), 0);
            }
        }
    }

    void threadsRefused_data()
    {
        QTest::addColumn<QString>("count");
        for (const char *count : {"0", "1", "65", "x", ""})
            QTest::newRow(count) << count;
    }

    void threadsRefused()
    {
        QFETCH(QString, count);
        const CheckRun run = runCheck({"--threads", count}, SSCARD_SIMULATOR);
        QCOMPARE(run.exitCode, 64);
        QVERIFY2(run.err.contains("--threads takes a count from 2 to 64"), qPrintable(run.err));
    }
};

QTEST_GUILESS_MAIN(CheckThreadsTest)
#include "tst_check_threads.moc"
