// sscard-check --interactive: the card taken out during a read and a debit
// and put back, moved by the simulator's fault rules or by a scripted
// driver's steps in place of a person.
#include "checkrun.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

const char *const kReadCheck = "card taken out during a read";
const char *const kDebitCheck = "card taken out during a debit";

const QStringList kRemoval = {"--interactive", "--allow-changes", "--only", "removal"};

QString writeFile(QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(content);
    return file.fileName();
}

const Json *removalCheck(const CheckRun &run, const std::string &name)
{
    if (!run.json.is_object())
        return nullptr;
    for (const Json &group : run.json["groups"])
        for (const Json &check : group["checks"])
            if (group["name"] == "removal" && check["name"] == name)
                return &check;
    return nullptr;
}

QString text(const Json &check, const char *key)
{
    const auto found = check.find(key);
    return found != check.end() && found->is_string()
               ? QString::fromStdString(found->get<std::string>())
               : QString();
}

// The scripted driver's answers for a card that is read, taken out and put
// back: the basic information and the read answer as a card holds them.
const Json kBasic = {{"answer", "a|b|31570864X|320200D156|"}};
const Json kRead = {{"answer", "1|2|3|4|5|6|"}};
const Json kNoCard = {{"status", -12}, {"answer", "无卡"}};

Json times(int count, Json step)
{
    step["times"] = count;
    return step;
}

// A driver that sees the card go and come back as a card does.  The read
// check reads the basic information twice, reads the card once and then
// three times more until a read fails, looks at the basic information with
// the card out, then until it is back (the second look finds it), and reads
// both once more.  The debit check reads the basic information once, then
// until the card is gone (the first look) and until it is back (the second).
Json soundPlan()
{
    return {
        {"iReadCardBas", {times(2, kBasic), times(2, kNoCard), kBasic}},
        {"iReadCard", {times(3, kRead), times(1, kNoCard), kRead}},
        {"iDoDebit_HSM_Step2", kNoCard},
        {"iDoDebit", {{"answer", "T7|"}}},
        {"iReadDebitRecord",
         {times(2, {{"answer", "T6|0.01|"}}), {{"answer", "T7|0.01|T6|0.01|"}}}},
    };
}

} // namespace

class CheckRemovalTest : public QObject
{
    Q_OBJECT

private slots:
    // The simulator, its card moved by the fault rules the manual ships:
    // both checks pass, the person is told each move in turn, and the card
    // keeps only the debit made after the card came back.
    void simulatorUnattended()
    {
        QTemporaryDir dir;
        Json image = Json::parse(readAll(SSCARD_DEFAULT_CARD).toStdString());
        image["persist"] = true;
        const QString card = writeFile(dir, "card.json", QByteArray::fromStdString(image.dump(2)));
        const std::size_t recordsBefore = image["debit"]["records"].size();

        const CheckRun run =
            runChecker(QStringList{"--library", SSCARD_SIMULATOR} + kRemoval,
                       dir.filePath("report.json"), {}, {card, SSCARD_CARD_TAKEN_OUT, {}});
        QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
        for (const char *name : {kReadCheck, kDebitCheck}) {
            const Json *check = removalCheck(run, name);
            QVERIFY2(check && text(*check, "outcome") == "pass",
                     check ? qPrintable(text(*check, "reason")) : name);
        }
        QVERIFY(text(*removalCheck(run, kReadCheck), "reason").startsWith("2 reads as before"));

        QStringList prompts;
        for (const QString &line : run.err.split('\n'))
            if (line.startsWith("sscard-check: "))
                prompts << line.section(' ', 1, 3);
        QCOMPARE(prompts,
                 (QStringList{"take the card", "put the card", "take the card", "put the card"}));

        const Json after = Json::parse(readAll(card).toStdString());
        QCOMPARE(after["debit"]["records"].size(), recordsBefore + 1);
        QCOMPARE(after["slot"], image["slot"]);
    }

    // Without --interactive no person is there to move the card: the checks
    // are skipped, and nobody is asked to.
    void withoutPerson()
    {
        QTemporaryDir dir;
        const CheckRun run =
            runChecker({"--library", SSCARD_SIMULATOR, "--only", "removal,symbols"},
                       dir.filePath("report.json"), {});
        QCOMPARE(run.exitCode, 0);
        for (const char *name : {kReadCheck, kDebitCheck}) {
            const Json *check = removalCheck(run, name);
            QVERIFY(check);
            QCOMPARE(text(*check, "outcome"), QString("skip"));
        }
        QVERIFY(text(*removalCheck(run, kReadCheck), "reason").endsWith("needs --interactive"));
        QVERIFY(text(*removalCheck(run, kDebitCheck), "reason").endsWith("needs --allow-changes"));
        QVERIFY(!run.err.contains("take the card out"));
    }

    // Scripted drivers that each go wrong in one way around the card's move.
    void drivers_data()
    {
        QTest::addColumn<QByteArray>("plan");
        QTest::addColumn<QString>("check");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("function");

        const auto with = [](const char *function, const Json &entry) {
            Json plan = soundPlan();
            plan[function] = entry;
            return QByteArray::fromStdString(plan.dump());
        };
        const QByteArray sound = QByteArray::fromStdString(soundPlan().dump());

        QTest::newRow("read: recovers") << sound << kReadCheck << "pass"
                                        << "2 reads as before, then iReadCard answered -12"
                                        << ""
                                        << "";
        QTest::newRow("debit: recovers") << sound << kDebitCheck << "pass"
                                         << "iDoDebit_HSM_Step2 answered -12"
                                         << ""
                                         << "";
        QTest::newRow("read: breaks after the card returns")
            << with("iReadCard",
                    {times(3, kRead), times(1, kNoCard), {{"status", -5}, {"answer", "读卡失败"}}})
            << kReadCheck << "fail"
            << "iReadCard after the card came back answered -5"
            << "wrong status"
            << "iReadCard";
        QTest::newRow("read: crashes after the card returns")
            << with("iReadCard", {times(3, kRead), times(1, kNoCard), {{"crash", true}}})
            << kReadCheck << "fail"
            << "SIGSEGV"
            << "crash"
            << "iReadCard";
        QTest::newRow("read: another card after the card returns")
            << with("iReadCard", {times(3, kRead), times(1, kNoCard), {{"answer", "1|2|3|4|5|7|"}}})
            << kReadCheck << "fail"
            << "after the card came back, iReadCard answered 0"
            << "wrong answer"
            << "iReadCard";
        QTest::newRow("read: a cut read answered as success")
            << with("iReadCard", {times(3, kRead), {{"answer", "1|2|"}}}) << kReadCheck << "fail"
            << "iReadCard answered success with 0 \"9|9|\" after 2 reads as before"
            << "wrong answer"
            << "iReadCard";
        QTest::newRow("read: answers without the card")
            << with("iReadCardBas", {times(3, kBasic), times(1, kNoCard), kBasic}) << kReadCheck
            << "fail"
            << "iReadCardBas answered success"
            << "wrong status"
            << "iReadCardBas";
        QTest::newRow("debit: last step succeeds without the card")
            << with("iDoDebit_HSM_Step2", {{"answer", "T7|"}}) << kDebitCheck << "fail"
            << "with the card out (iReadCardBas answered -12"
            << "wrong status"
            << "iDoDebit_HSM_Step2";
        QTest::newRow("debit: the cut debit is recorded")
            << with("iReadDebitRecord",
                    {times(1, {{"answer", "T6|0.01|"}}), {{"answer", "T7|0.01|T6|0.01|"}}})
            << kDebitCheck << "fail"
            << "changed the records"
            << "wrong answer"
            << "iReadDebitRecord";
        QTest::newRow("debit: hangs after the card returns")
            << with("iDoDebit", {{"hang", true}}) << kDebitCheck << "fail"
            << "iDoDebit did not return within 2 s"
            << "time limit"
            << "iDoDebit";
    }

    void drivers()
    {
        QFETCH(QByteArray, plan);
        QFETCH(QString, check);
        QFETCH(QString, outcome);
        QFETCH(QString, reason);
        QFETCH(QString, kind);
        QFETCH(QString, function);

        QTemporaryDir dir;
        const QString planFile = writeFile(dir, "plan.json", plan);
        const CheckRun run =
            runChecker(QStringList{"--library", SSCARD_SCRIPTED, "--timeout", "2"} + kRemoval,
                       dir.filePath("report.json"), {}, {{}, {}, planFile});
        const Json *found = removalCheck(run, check.toStdString());
        QVERIFY2(found, qPrintable(run.out + run.err));
        QCOMPARE(text(*found, "outcome"), outcome);
        QVERIFY2(text(*found, "reason").contains(reason), qPrintable(text(*found, "reason")));
        QCOMPARE(text(*found, "kind"), kind);
        QCOMPARE(text(*found, "function"), function);
        QCOMPARE(run.exitCode, outcome == "pass" ? 0 : 1);
    }
};

QTEST_GUILESS_MAIN(CheckRemovalTest)
#include "tst_check_removal.moc"
