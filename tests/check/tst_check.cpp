// sscard-check as a tester runs it: its exit status, its report lines, and
// its JSON and JUnit files read back.
#include "checkrun.h"
#include "drivercontract.h"

#include <QtTest>

#include <nlohmann/json.hpp>

#include <fstream>

namespace {

// Hands out a card file together with the folder that holds it. The folder is removed when the
// Card is destroyed, so path is usable only while the Card lives. Tests keep the Card in a local
// until they have read the image back.
struct Card
{
    QTemporaryDir dir;
    QString path;
};

// A persisting copy of the default card, so that any change shows in the file.
std::unique_ptr<Card> persistingCard()
{
    // The Card is made on the heap because a QTemporaryDir can be neither copied nor moved, while
    // the pointer to it can be returned.
    auto card = std::make_unique<Card>();
    card->path = card->dir.filePath("card.json");
    // readAll gives empty bytes for a file it cannot open, and parse throws on them. A missing
    // default card therefore stops the test with an exception; nullptr is returned only when the
    // copy cannot be opened for writing.
    nlohmann::json image = nlohmann::json::parse(readAll(SSCARD_DEFAULT_CARD).toStdString());
    image["persist"] = true;
    QFile file(card->path);
    if (!file.open(QIODevice::WriteOnly))
        return nullptr;
    // The QFile is flushed and closed by its destructor as the function returns, so a checker
    // process started afterwards reads the whole image.
    file.write(QByteArray::fromStdString(image.dump(2)));
    return card;
}

// Runs the checker on a driver with the simulator's variables set as given
// (and any the caller's environment had removed).
CheckRun runCheck(const QStringList &arguments, const QString &card = {},
                  const QString &faults = {}, const QString &plan = {})
{
    // The reports' folder lasts for this call only. runChecker has read both reports into the
    // CheckRun before it returns, so nothing is lost when the folder goes. A test that needs the
    // report files themselves, such as killedByDriver, has to start the process on its own.
    QTemporaryDir dir;
    return runChecker(arguments, dir.filePath("report.json"), dir.filePath("report.xml"),
                      {card, faults, plan});
}

// Finds the first check with this group and name by walking the report. The pointer leads into the
// report, so it is valid only while the report lives unchanged. The report must be an object with
// groups: a run that did not end within runChecker's wait leaves a null report, and the lookup
// throws on that.
const nlohmann::json *findCheck(const nlohmann::json &report, const std::string &group,
                                const std::string &name)
{
    // The report is const, so indexing cannot add a key that is not there. Each key used here must
    // exist in the report.
    for (const nlohmann::json &g : report["groups"])
        if (g["name"] == group)
            for (const nlohmann::json &check : g["checks"])
                if (check["name"] == name)
                    return &check;
    // A null pointer means that no such check is listed, which is different from a check that was
    // listed and skipped.
    return nullptr;
}

// Turns one check into a single text to compare, the outcome, then ": ", then the reason, for
// example "skip: needs at least 200 calls, made 80: --repeat 13". Tests look at the start for the
// outcome and at the rest for the reason.
QString outcome(const nlohmann::json &report, const QString &groupAndName)
{
    // Only the first slash separates the group from the name. The later parts are joined again, so
    // a check name may hold slashes itself. A text without a slash gives an empty name, and so
    // normally "missing".
    const QStringList parts = groupAndName.split('/');
    const nlohmann::json *check =
        findCheck(report, parts[0].toStdString(), parts.mid(1).join('/').toStdString());
    // This word begins with none of pass, fail and skip, so a misspelt or vanished check fails a
    // startsWith comparison and shows up readably in its message.
    if (check == nullptr)
        return "missing";
    // Both values must be strings, also for a check that passed; get throws on any other type.
    return QString::fromStdString((*check)["outcome"].get<std::string>() + ": " +
                                  (*check)["reason"].get<std::string>());
}

// The JUnit file against the JSON report: one testcase per check, a
// failure (with the reason as its message) for each failed one.
QString lastLine(const QString &text)
{
    // The report's final newline has to go first, or the section after the last newline would be
    // empty.
    return text.trimmed().section('\n', -1);
}

// Each "group/check: words" failed, with those words in its reason.
void verifyFailed(const CheckRun &run, const QStringList &failing)
{
    // Each entry is cut at its first ": " only. "reader/version: ICC_Reader_Version: versionLength
    // 9999 outside 0 to 256" gives the check reader/version and, as the words to look for,
    // everything from ICC_Reader_Version on, with the second colon kept.
    for (const QString &expected : failing) {
        const QString check = expected.section(": ", 0, 0);
        const QString found = outcome(run.json, check);
        // A failing QVERIFY2 returns from this helper, not from the test that called it. Callers
        // that go on to use the run must ask QTest::currentTestFailed() first.
        QVERIFY2(found.startsWith("fail: ") && found.contains(expected.section(": ", 1)),
                 qPrintable(check + " -> " + found));
    }
}

// The readable report ends with the counts the JSON report holds.
void verifyTotalsLine(const CheckRun &run)
{
    // The comparison is with the last line alone, so nothing may be printed to standard output
    // after the totals. As in verifyFailed, a mismatch leaves only this helper.
    QCOMPARE(lastLine(run.out), QString("%1 passed, %2 failed, %3 skipped")
                                    .arg(run.json["passed"].get<int>())
                                    .arg(run.json["failed"].get<int>())
                                    .arg(run.json["skipped"].get<int>()));
}

// Builds the same list of "group/check: reason" texts from both reports and compares them as
// lists, so the failures must agree in order as well as in content. A failing comparison returns
// from this helper only.
void compareJUnit(const CheckRun &run)
{
    QXmlStreamReader xml(run.junit);
    int testcases = 0;
    QStringList failures;
    // Holds "classname/name" of the testcase read last. A failure element lies inside its
    // testcase, so this is the check it belongs to.
    QString group;
    while (!xml.atEnd()) {
        // Every token is read, but only start elements count. An end element has the same name as
        // its start and would otherwise be counted a second time.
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
    // The loop also ends at the first malformed place, because atEnd() becomes true on an error.
    // Without this check a damaged file would show up merely as a wrong count.
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QStringList expected;
    int checks = 0;
    for (const nlohmann::json &g : run.json["groups"])
        for (const nlohmann::json &check : g["checks"]) {
            ++checks;
            // The reason in the JSON report may hold U+FFFE or U+FFFF, which XML 1.0 does not
            // allow. The expected text has U+FFFD in their place, one for one, and the JUnit file
            // must carry exactly that.
            if (check["outcome"] == "fail")
                expected << QString::fromStdString(g["name"].get<std::string>() + "/" +
                                                   check["name"].get<std::string>() + ": " +
                                                   check["reason"].get<std::string>())
                                .replace(QChar(0xFFFE), QChar(0xFFFD))
                                .replace(QChar(0xFFFF), QChar(0xFFFD));
        }
    QCOMPARE(testcases, checks);
    QCOMPARE(failures, expected);
}

// What a failed run has to say, short enough for a test message.
QByteArray notPassed(const CheckRun &run)
{
    // Picks the report lines by their two-space indent and outcome word, then adds what the
    // checker wrote to its standard error, which explains runs that ended before any check.
    // Callers take constData() of the returned temporary within one expression, which is as long
    // as it lives.
    QStringList lines;
    for (const QString &line : run.out.split('\n'))
        if (line.startsWith("  FAIL") || line.startsWith("  SKIP"))
            lines << line;
    return (lines.join('\n') + '\n' + run.err).toUtf8();
}

// The order is part of what is tested: tests compare this list directly with the groups as the
// report gives them.
const QStringList kGroups = {"symbols", "answers", "reader", "direct",
                             "chains",  "changes", "timing", "removal"};
// The groups that need the tester's leave, skipped in a plain run.
const QStringList kByLeave = {"changes", "removal"};

// Writes the scripted driver's plan into the caller's folder, which must outlive the run. The file
// name is fixed, so a second plan in the same folder replaces the first. When the file cannot be
// opened the path is empty, which runChecker takes as no plan.
QString writePlan(QTemporaryDir &dir, const nlohmann::json &plan)
{
    QFile file(dir.filePath("plan.json"));
    if (!file.open(QIODevice::WriteOnly))
        return {};
    // Stopping at a NUL is no concern here: dump() writes control characters inside strings as
    // escapes, so the text holds no NUL before its end.
    file.write(plan.dump().c_str());
    return file.fileName();
}

// "group/name" of every testcase of the JUnit file, in order.
QStringList testcaseNames(const QString &junit)
{
    // Reads the names in document order, so comparing two such lists also compares the order of
    // the checks. Empty or malformed text ends the loop with the names read until then, which for
    // empty text is none.
    QXmlStreamReader xml(junit);
    QStringList names;
    while (!xml.atEnd())
        if (xml.readNext() == QXmlStreamReader::StartElement &&
            xml.name() == QLatin1String("testcase"))
            names << xml.attributes().value("classname").toString() + "/" +
                         xml.attributes().value("name").toString();
    return names;
}

// The processes named as the scripted driver names the child it forks.
int sleepersRunning()
{
    // Counts by the name in /proc, whoever started the process, so it also finds a daemon that no
    // longer has the driver as its parent. The kernel keeps at most 15 characters of a process
    // name in comm; "sscard-sleeper" has 14 and is therefore there in full.
    int count = 0;
    // Entries that are not numbers, such as "self" or "sys", convert to 0 and are passed over.
    for (const QString &pid : QDir("/proc").entryList(QDir::Dirs))
        if (pid.toInt() > 0) {
            // A process may end between the listing and this open. The open or the read then
            // yields nothing and the process is not counted, which is right, as it is gone.
            QFile comm("/proc/" + pid + "/comm");
            if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "sscard-sleeper")
                ++count;
        }
    return count;
}

// Reads one more value of a check as text. A string comes back bare and anything else as its JSON
// text, so the number 1 under overrunBytes compares equal to "1". A check that is not listed and a
// key that it lacks both give "missing".
QString field(const nlohmann::json &report, const QString &groupAndName, const char *key)
{
    const QStringList parts = groupAndName.split('/');
    const nlohmann::json *check =
        findCheck(report, parts[0].toStdString(), parts.mid(1).join('/').toStdString());
    if (check == nullptr || !check->contains(key))
        return "missing";
    const nlohmann::json &value = (*check)[key];
    return QString::fromStdString(value.is_string() ? value.get<std::string>() : value.dump());
}

} // namespace

// Runs the checker as a separate process in each test and judges its exit status, printed report
// and report files. Qt Test calls every private slot; a slot named with _data fills a table, and
// the slot without that ending runs once per row. The class has no members, so tests pass nothing
// on to each other. The statuses expected are 0 for no failure, 1 for failed checks, 2 for a
// library that cannot be used, and the sysexits values 64 for wrong usage and 74 for an output
// that cannot be written.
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
        // Taken before the run, to be compared byte for byte afterwards. The comparison means
        // something only because the card is a persisting one.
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
            // Counts the checks that are as they should be in a plain run. Besides passes these
            // are the memory check, which AddressSanitizer turns into a skip, and the ones whose
            // reason says that they need an option or a call this run lacks. Failures cannot slip
            // in that way, as the failed count was compared with 0 above.
            int passed = 0;
            for (const nlohmann::json &check : group["checks"]) {
                passed += check["outcome"] == "pass" || check["name"] == "memory growth" ||
                                  check["reason"] == "no check called it in this run" ||
                                  check["reason"] == "not run: needs --duration" ||
                                  check["reason"] == "not run: needs --threads"
                              ? 1
                              : 0;
                // Without --allow-changes and --interactive the groups in kByLeave must not touch
                // the card or ask for a person, so each of their checks has to be a skip, not even
                // a pass.
                if (kByLeave.contains(name))
                    QCOMPARE(QString::fromStdString(check["outcome"].get<std::string>()),
                             QString("skip"));
            }
            if (!kByLeave.contains(name))
                QVERIFY2(passed == int(group["checks"].size()), qPrintable(name));
        }
        // Groups that were skipped are listed too, so the report has all eight names in their
        // fixed order.
        QCOMPARE(groups, kGroups);
        QCOMPARE(readAll(card->path), before);
        QCOMPARE(run.json["cardholderData"].get<std::string>(), std::string("masked"));

        // The refusals the card must make, and what every answer promises.
        for (const char *check :
             {"symbols/exports", "direct/refuses card type -1", "direct/refuses a 64 KiB text",
              "chains/read card refuses a changed field", "answers/iReadCardBas",
              "answers/ICC_Reader_PowerOn"})
            QVERIFY2(outcome(run.json, check).startsWith("pass"), check);
#ifdef __SANITIZE_ADDRESS__
        // The macro tells how this test program was compiled, not the checker it starts, so both
        // must be built with the same sanitizer setting for the expectation to fit.
        QVERIFY(outcome(run.json, "timing/memory growth").startsWith("skip"));
#else
        QVERIFY(outcome(run.json, "timing/memory growth").startsWith("pass"));
#endif
        QCOMPARE(lastLine(run.out), QString("%1 passed, 0 failed, %2 skipped")
                                        .arg(run.json["passed"].get<int>())
                                        .arg(run.json["skipped"].get<int>()));
        // Looks for the group's name on a line of its own with a PASS line directly below it. The
        // first check of each group that runs must therefore be one that passes.
        for (const QString &group : kGroups)
            QVERIFY2(run.out.contains("\n" + group + "\n  PASS  ") || kByLeave.contains(group),
                     qPrintable(group));
        compareJUnit(run);
    }

    // With --allow-changes the card is written, debited, its PIN reset and
    // unblocked, and the card image shows it.
    void simulatorChanges()
    {
        const auto card = persistingCard();
        QVERIFY(card);
        // Only the changes group is asked for, yet symbols runs as well, since every run has to
        // load the library first. That is why the loop below treats symbols apart from the groups
        // that were left out.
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
                // The skipped time-limit check adds nothing here, so the total of 12 is made of
                // real passes only. A check added to the group changes that number.
                passed += group["name"] == "changes" && check["outcome"] == "pass" ? 1 : 0;
            }
        QCOMPARE(passed, 12);
        const nlohmann::json image = nlohmann::json::parse(readAll(card->path).toStdString());
        QCOMPARE(image["debit"]["records"].size(), std::size_t(2));
        // dump() keeps the quotes of a string, so this also demands that the amount is stored as
        // the text 0.01. A JSON number would give 0.01 without quotes and fail.
        QCOMPARE(image["debit"]["records"][0]["amount"].dump(), std::string("\"0.01\""));
        // The direct reset and unblock leave the PIN and its retry counter
        // as they found them.
        const nlohmann::json original =
            nlohmann::json::parse(readAll(SSCARD_DEFAULT_CARD).toStdString());
        // Both sides are parsed and written out again the same way, so the indentation and key
        // order of the two files make no difference, only the values.
        QCOMPARE(image["pin"].dump(), original["pin"].dump());
    }

    // --only runs the groups named, --repeat sets the calls the timing makes
    // of each function; too few calls give no verdict on memory.
    void onlyAndRepeat()
    {
        const CheckRun run =
            runCheck({"--library", SSCARD_SIMULATOR, "--only", "timing,reader", "--repeat", "5"});
        QVERIFY2(run.exitCode == 0, notPassed(run).constData());
        // Collects the group of each check that was not turned away by --only. Its name ends in an
        // underscore because run is taken by the result.
        QStringList run_;
        for (const nlohmann::json &group : run.json["groups"])
            for (const nlohmann::json &check : group["checks"])
                if (check["reason"] != "not run: the group is not in --only")
                    run_ << QString::fromStdString(group["name"].get<std::string>());
        run_.removeDuplicates();
        // The option said timing before reader, but the report keeps its own order of groups.
        // symbols appears although it was not named.
        QCOMPARE(run_, (QStringList{"symbols", "reader", "timing"}));
        // The pointer leads into run.json, so run has to stay alive while the measurements are
        // read.
        const nlohmann::json *timing = findCheck(run.json, "timing", "iReadCard_HSM_Step2");
        QVERIFY(timing);
        const nlohmann::json &measured = (*timing)["measurements"];
        QCOMPARE(measured["calls"].get<int>(), 5);
        QVERIFY(measured["medianMs"].get<double>() > 0);
        // The median, the 95th percentile and the maximum come from the same calls and must not
        // decrease in this order. Equal values are allowed, as five calls may well give them.
        QVERIFY(measured["medianMs"].get<double>() <= measured["p95Ms"].get<double>());
        QVERIFY(measured["p95Ms"].get<double>() <= measured["maxMs"].get<double>());
        // The 80 calls at --repeat 5 are 16 for each repetition. To reach 200 calls takes 200 / 16
        // = 12.5 repetitions, rounded up to the 13 that the message proposes; 12 would make only
        // 192.
        QCOMPARE(outcome(run.json, "timing/memory growth"),
                 QString("skip: needs at least 200 calls, made 80: --repeat 13"));
    }

    // The card type chosen is the one the card functions get: the default
    // card lies in the contact slot, where type 2 does not look.
    void cardType()
    {
        const CheckRun run =
            runCheck({"--library", SSCARD_SIMULATOR, "--only", "direct", "--card-type", "2"});
        // Status 1 says that the checks ran and some failed. A library that could not be used
        // would give 2.
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(outcome(run.json, "direct/basic information")
                     .startsWith("fail: iReadCardBas(2) answered -12"),
                 qPrintable(outcome(run.json, "direct/basic information")));
        // This refusal does not hang on a card being found, so it passes even though the reads
        // with type 2 fail.
        QVERIFY(outcome(run.json, "direct/refuses card type 5").startsWith("pass"));
        QCOMPARE(run.json["cardType"].get<int>(), 2);
    }

    // A fault planted in the simulator fails the checks that meet it, with
    // the status and message it answered; the checks that need the failed
    // one are skipped, the others still pass.
    void faultRules_data()
    {
        // The values of each row below are given in the order of these columns, and faultRules
        // fetches them by these names. Column names, order and QFETCH have to be changed together.
        QTest::addColumn<QString>("faults");
        QTest::addColumn<QStringList>("failing"); // group/name: words the reason holds
        QTest::addColumn<QStringList>("passing");
        QTest::addColumn<QStringList>("skipped"); // group/name: words the reason holds

        // The rule has no "after" or "count", so it meets every call of iReadCard. The direct
        // check reports it, while the chain and the timing only point to that check instead of
        // failing again. The answers group passes, because a failure that carries a message is
        // still a well-formed answer.
        QTest::newRow("a read that fails")
            << "[{\"function\": \"iReadCard\", \"status\": -40, \"message\": \"卡片读写超时\"}]"
            << QStringList{"direct/read card: -40 \"卡片读写超时\""}
            << QStringList{"direct/basic information", "chains/basic information",
                           "direct/refuses an unknown file", "answers/iReadCard"}
            // One status of one function is one failure.
            << QStringList{"chains/read card: see direct/read card: iReadCard answered -40",
                           "timing/iReadCard: see direct/read card: failed 20 of 20 calls"};
        // The rule for "*" acts on all functions. What needs no card, such as opening the reader
        // or refusing a card type, must still pass.
        QTest::newRow("the card taken out")
            << "[{\"function\": \"*\", \"slot\": \"none\"}]"
            << QStringList{"direct/basic information: -12", "reader/power on: no card in seat"}
            << QStringList{"reader/open AUTO", "reader/seat status", "direct/refuses card type 5",
                           "answers/iReadCardBas"}
            << QStringList{"answers/basic information twice: see direct/basic information: "
                           "iReadCardBas answered -12",
                           "direct/read card: needs the check information from the basic "
                           "information, but iReadCardBas answered -12"};
        // With "after" 1 and "count" 1 the first call is answered as usual and the second one
        // fails, so the check that reads twice is the one to meet it. The message holds angle
        // brackets, an ampersand and quotes, which must come through the JUnit file's escaping
        // unchanged when compareJUnit reads it back.
        QTest::newRow("a second read that differs")
            << "[{\"function\": \"iReadCardBas\", \"after\": 1, \"count\": 1, \"status\": -41, "
               "\"message\": \"<读卡器> & \\\"故障\\\"\"}]"
            << QStringList{"answers/basic information twice: -41 \"<读卡器> & \\\"故障\\\"\""}
            << QStringList{"direct/basic information", "chains/read card"} << QStringList{};
        // Only the chained way of reading the basic information breaks. The direct read of the
        // same information and the other chain must not be drawn into the failure.
        QTest::newRow("a chain step that refuses")
            << "[{\"function\": \"iReadCardBas_HSM_Step2\", \"status\": -18, \"message\": "
               "\"内部认证失败\"}]"
            << QStringList{"chains/basic information: iReadCardBas_HSM_Step2"}
            << QStringList{"chains/read card", "direct/basic information"}
            << QStringList{"timing/iReadCardBas_HSM_Step2: see chains/basic information: failed "
                           "20 of 20"};
        // The number is not a state that a seat can have, so the status check fails on it, and the
        // power-on check must not take it for a card being present.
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
        // The file object lives to the end of the test, so it has to be closed here. Otherwise the
        // rules could still be in its buffer when the checker's process reads the file.
        file.close();

        const CheckRun run = runCheck({"--library", SSCARD_SIMULATOR}, {}, file.fileName());
        QVERIFY2(run.exitCode == 1, notPassed(run).constData());
        verifyFailed(run, failing);
        // verifyFailed can only return from itself when something does not match. Without this
        // return the test would go on and bury the first mismatch under later ones.
        if (QTest::currentTestFailed())
            return;
        // The printed report names a check without its group. "direct/read card: -40 ..." is
        // therefore looked for as "FAIL  read card: ".
        for (const QString &expected : failing)
            QVERIFY2(
                run.out.contains("FAIL  " + expected.section(": ", 0, 0).section('/', 1) + ": "),
                qPrintable(run.out));
        for (const QString &check : passing)
            QVERIFY2(outcome(run.json, check).startsWith("pass"),
                     qPrintable(check + " -> " + outcome(run.json, check)));
        for (const QString &expected : skipped) {
            const QString found = outcome(run.json, expected.section(": ", 0, 0));
            // Stricter than for the failures: the reason of a skip must begin with the given
            // words, not merely contain them, so the check it points to has to come first.
            QVERIFY2(found.startsWith("skip: " + expected.section(": ", 1)),
                     qPrintable(expected + " -> " + found));
        }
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
        // In nlohmann's initializer lists a list made up only of pairs that begin with a string
        // becomes an object. The outer level is thus keyed by function and the inner one by the
        // fault. The power-on answer is a valid ATR, so that its check can pass: 69 announces two
        // interface bytes and 9 historical bytes, and 2 + 2 + 9 is the 13 bytes given.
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
        // Closed before the run, so that the driver finds the whole plan in the file.
        plan.close();

        // The 2 second limit ends the planned hang, and its number appears in the expected reason.
        // The library is the variant that lacks iDoDebit, which gives the missing symbol.
        const CheckRun run =
            runCheck({"--library", SSCARD_SCRIPTED_WITHOUT_DEBIT, "--timeout", "2"}, {}, {},
                     plan.fileName());
        QCOMPARE(run.exitCode, 1);
        // Each entry belongs to one planned fault. The last one follows from the plan's numbers:
        // ICC_Reader_Application answers the length 2, while its answer 9000AB is three bytes
        // long.
        const QStringList failing = {
            QString("symbols/exports: 1 of %1 functions missing: iDoDebit")
                .arg(sscard::contract::kFunctionCount),
            "answers/ICC_Reader_Libinfo: wrote 1 bytes past the 256-byte buffer",
            "answers/ICC_Reader_GetDevID: no terminating zero within the 256-byte buffer",
            "reader/version: crashed with SIGSEGV",
            "chains/basic information: iReadCardBas_HSM_Step1tostep2 did not return within 2 s",
            "chains/read card: the process ended with exit status 3 in iReadCard_HSM_Step1",
            "answers/ICC_Reader_Open: invalid UTF-8",
            "answers/iReadDebitRecord: failure with an empty message",
            "answers/ICC_Reader_Application: length 2, but 3 bytes written",
        };
        verifyFailed(run, failing);
        if (QTest::currentTestFailed())
            return;
        // The run went on past every fault, to the last group.
        QStringList groups;
        for (const nlohmann::json &group : run.json["groups"])
            groups << QString::fromStdString(group["name"].get<std::string>());
        // The full list of groups shows that neither the crash, the hang nor the exit stopped the
        // checker itself, which has to shield itself from the process that calls the driver.
        QCOMPARE(groups, kGroups);
        QVERIFY(outcome(run.json, "reader/open AUTO").startsWith("pass"));
        QVERIFY(outcome(run.json, "reader/power on").startsWith("pass"));
        // A fault the answers group owns is one failure; the checks that
        // met it go on with the answer and say so.
        for (const char *check :
             {"reader/library information", "reader/device identifier", "reader/APDU SELECT 3F00"})
            QVERIFY2(outcome(run.json, check).startsWith("pass") &&
                         outcome(run.json, check).contains("see answers/ICC_Reader_"),
                     qPrintable(outcome(run.json, check)));
        // A function that crashed is not called again.
        QVERIFY2(outcome(run.json, "answers/reader version twice")
                     .startsWith("skip: needs ICC_Reader_Version, which ended the check's process "
                                 "(crash): see reader/version"),
                 qPrintable(outcome(run.json, "answers/reader version twice")));
        // The kind sorts failures for a program reading the JSON report, apart from the wording of
        // the reason. The numbers below are compared as text because field() gives them as their
        // JSON text.
        QCOMPARE(field(run.json, "reader/version", "kind"), QString("crash"));
        QCOMPARE(field(run.json, "answers/ICC_Reader_Libinfo", "kind"), QString("overrun"));
        QCOMPARE(field(run.json, "answers/ICC_Reader_Libinfo", "overrunBytes"), QString("1"));
        QCOMPARE(field(run.json, "answers/ICC_Reader_Libinfo", "size"), QString("256"));
        QCOMPARE(field(run.json, "chains/basic information", "kind"), QString("time limit"));
        QCOMPARE(field(run.json, "chains/read card", "kind"), QString("exit"));
        QCOMPARE(field(run.json, "symbols/exports", "kind"), QString("missing symbol"));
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
        // Functions that the plan does not name still answer success with stock contents, which is
        // where the 9000 in place of an ATR and the AAAAAAAAA below come from. The direct read and
        // step 2 of the chain give the same basic information, so the two ways agree with each
        // other.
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
        // The chain as such succeeds, because its steps answer and fit together. What fails is
        // only that a changed field is accepted as well.
        QVERIFY(outcome(run.json, "chains/basic information").startsWith("pass"));
    }

    // A driver with seven faults at once: one run names every one, each
    // with its kind, and the run lists the very testcases a run on the
    // simulator lists.
    void manyFaults()
    {
        QTemporaryDir dir;
        // Six faults are planned here. The seventh is the library itself, which lacks
        // iUnblockPIN_HSM_Step3.
        const QString plan = writePlan(
            dir, {{"iReadCardBas", {{"answer", "a|b|31570864X|320200D156|"}, {"overrun", 3}}},
                  {"iReadCard", {{"unterminated", true}}},
                  {"iReadDebitRecord", {{"invalidUtf8", true}}},
                  {"iReloadPIN", {{"crash", true}}},
                  {"iUnblockPIN", {{"hang", true}}},
                  {"iVerifyPIN", {{"status", -5}, {"answer", ""}}}});
        // Kept in one list because the run on the simulator further down must use the same options
        // for the two lists of testcases to be comparable. The time limit ends the planned hang of
        // iUnblockPIN.
        const QStringList options = {"--allow-changes", "--pin-pad", "--timeout", "3"};
        // The time is only printed for information; no limit is tested with it.
        QElapsedTimer timer;
        timer.start();
        const CheckRun run =
            runCheck(QStringList{"--library", SSCARD_SCRIPTED_WITHOUT_UNBLOCK_STEP3} + options, {},
                     {}, plan);
        qInfo("seven faults: %lld ms", static_cast<long long>(timer.elapsed()));
        QCOMPARE(run.exitCode, 1);
        // One row per fault: the check that must own the failure, and the kind and the driver
        // function that its JSON entry must name.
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
        // The chain needs the step that is not there. It refers to the check that reported the
        // missing symbol rather than failing for the same cause once more.
        QVERIFY(outcome(run.json, "changes/PIN unblock chain").contains("see symbols/exports"));
        compareJUnit(run);

        const CheckRun simulator = runCheck(QStringList{"--library", SSCARD_SIMULATOR} + options);
        QVERIFY2(simulator.exitCode == 0, notPassed(simulator).constData());
        // Holds the checker to a fixed list of testcases: a check that could not run is listed as
        // skipped and not left out. The comparison covers order, not outcomes, so the faults make
        // no difference here.
        QCOMPARE(testcaseNames(run.junit), testcaseNames(simulator.junit));
        // And so does a run of one group, one with callers at once, or a
        // driver that does not load.
        QCOMPARE(testcaseNames(runCheck({"--library", SSCARD_SIMULATOR, "--only", "reader"}).junit),
                 testcaseNames(simulator.junit));
        QCOMPARE(testcaseNames(
                     runCheck({"--library", SSCARD_SIMULATOR, "--only", "timing", "--threads", "2"})
                         .junit),
                 testcaseNames(simulator.junit));
        // No file of this name is ever written into the folder, so the library cannot load. Even
        // then every check has to be listed.
        QCOMPARE(testcaseNames(runCheck({"--library", dir.filePath("none.so")}).junit),
                 testcaseNames(simulator.junit));
    }

    // What a driver starts or signals stays within the check's process
    // group: the run ends whole, nothing is left running, and the check
    // says what the driver did.
    void processGroup_data()
    {
        // Each row plans one act of ICC_Reader_Libinfo. The two rows that leave a process behind
        // expect the kind "left running". In the two with a signal the crash is what gets
        // reported, even when a child was started before it.
        QTest::addColumn<QString>("plan");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("kind");
        QTest::newRow("a sleeping child") << R"({"ICC_Reader_Libinfo": {"fork": true}})"
                                          << "left 1 process running"
                                          << "left running";
        QTest::newRow("a daemon") << R"({"ICC_Reader_Libinfo": {"daemon": true}})"
                                  << "left 1 process running"
                                  << "left running";
        QTest::newRow("kill(0, SIGTERM)") << R"({"ICC_Reader_Libinfo": {"killGroup": 15}})"
                                          << "crashed with SIGTERM"
                                          << "crash";
        QTest::newRow("a child, then kill(0, SIGTERM)")
            << R"({"ICC_Reader_Libinfo": {"fork": true, "killGroup": 15}})"
            << "crashed with SIGTERM"
            << "crash";
    }

    void processGroup()
    {
        QFETCH(QString, plan);
        QFETCH(QString, reason);
        QFETCH(QString, kind);
        QTemporaryDir dir;
        QFile file(dir.filePath("plan.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(plan.toUtf8());
        file.close();
        const CheckRun run = runCheck({"--library", SSCARD_SCRIPTED}, {}, {}, file.fileName());
        QCOMPARE(run.exitCode, 1);
        // Asked only after the checker has ended, so a sleeper that is still there is one that the
        // checker failed to clear away. This also covers the rows in which the driver was killed
        // before it could tidy up.
        QCOMPARE(sleepersRunning(), 0);
        const QString found = outcome(run.json, "reader/library information");
        QVERIFY2(found.startsWith("fail") && found.contains(reason), qPrintable(found));
        QCOMPARE(field(run.json, "reader/library information", "kind"), kind);
        // The timing, which calls the function again, meets it again, or
        // does not call it again after the crash.
        int timingFailures = 0;
        // Counts the failures of the timing group alone. A function that leaves a process behind
        // can be called again and fails there too, whereas one that crashed is not called again,
        // and its timing points to the reader check instead. Either result is accepted.
        for (const nlohmann::json &group : run.json["groups"])
            for (const nlohmann::json &check : group["checks"])
                timingFailures += group["name"] == "timing" && check["outcome"] == "fail" ? 1 : 0;
        QVERIFY(timingFailures > 0 ||
                outcome(run.json, "timing/ICC_Reader_Libinfo").contains("see reader/library"));
        verifyTotalsLine(run);
        compareJUnit(run);
    }

    // A driver that kills the checker leaves empty report files, never an
    // earlier run's green ones, and no check process behind.
    void killedByDriver()
    {
        QTemporaryDir dir;
        const QString plan = writePlan(dir, {{"ICC_Reader_Libinfo", {{"killParent", 9}}}});
        const QString json = dir.filePath("report.json");
        const QString junit = dir.filePath("report.xml");
        // Started by hand and not through runCheck, since two runs must write to the same report
        // paths and the files have to be looked at afterwards.
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("SSCARD_SCRIPTED_PLAN", plan);
        process.setProcessEnvironment(environment);
        // The first run fills both reports with good results. Without them the empty files at the
        // end would prove nothing.
        process.start(SSCARD_CHECK_PROGRAM, {"--library", SSCARD_SIMULATOR, "--only", "reader",
                                             "--json", json, "--junit", junit});
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(!readAll(json).isEmpty());
        process.start(SSCARD_CHECK_PROGRAM,
                      {"--library", SSCARD_SCRIPTED, "--json", json, "--junit", junit});
        QVERIFY(process.waitForFinished(30000));
        // The plan's 9 is SIGKILL, which a process can neither catch nor delay, so the checker
        // ends by a signal and not with an exit status.
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        QVERIFY(QFile::exists(json) && QFile::exists(junit));
        // As a killed checker can do nothing at its end, it must have emptied the report files at
        // the start. Both must exist and be empty, so that the good results of the first run
        // cannot be taken for this one's.
        QCOMPARE(readAll(json), QByteArray());
        QCOMPARE(readAll(junit), QByteArray());
        QVERIFY(process.readAllStandardOutput().isEmpty());
    }

    // Lines a driver writes into the checker's channel fail the check that
    // ran it and count as nothing else.
    void forgedChannel()
    {
        QTemporaryDir dir;
        // A line in the form of a passing verdict, while the other planned text is no JSON at all.
        // Both must lead to the same kind of failure, so being well-formed must not be enough for
        // a line to be believed.
        const std::string forged = R"({"verdict": {"outcome": "pass", "reason": "forged"}})";
        const QString plan = writePlan(
            dir, {{"iReadCardBas", {{"writeFds", forged}, {"answer", "a|b|31570864X|320200D156|"}}},
                  {"ICC_Reader_Libinfo", {{"writeFds", "not even JSON"}}}});
        const CheckRun run = runCheck({"--library", SSCARD_SCRIPTED}, {}, {}, plan);
        QCOMPARE(run.exitCode, 1);
        const QString libinfo = outcome(run.json, "reader/library information");
        QVERIFY2(libinfo.startsWith("fail") && libinfo.contains("not even JSON"),
                 qPrintable(libinfo));
        QCOMPARE(field(run.json, "reader/library information", "kind"), QString("garbled message"));
        QCOMPARE(field(run.json, "direct/basic information", "kind"), QString("garbled message"));
        // Had the verdict been accepted, its reason would stand at the end of a report line. The
        // failure may still quote the line, so only "forged" right before a line break is ruled
        // out.
        QVERIFY(!run.out.contains("forged\n"));
        const CheckRun simulator = runCheck({"--library", SSCARD_SIMULATOR, "--only", "symbols"});
        QCOMPARE(testcaseNames(run.junit), testcaseNames(simulator.junit));
        compareJUnit(run);
    }

    // U+FFFE and U+FFFF in a driver's message, and control characters, are
    // no XML 1.0 characters: the JUnit file stays well-formed.
    void xmlCharacters()
    {
        QTemporaryDir dir;
        // EFBFBE and EFBFBF in the hexadecimal answer are the UTF-8 forms of U+FFFE and U+FFFF,
        // with the control character 01 between them. The status is a failure, so the message ends
        // up in the reason and with it in the JUnit file.
        const QString plan = writePlan(
            dir, {{"iReadCardBas", {{"status", -3}, {"answerHex", "E9949945EFBFBE01EFBFBF"}}}});
        const CheckRun run =
            runCheck({"--library", SSCARD_SCRIPTED, "--only", "direct"}, {}, {}, plan);
        QCOMPARE(run.exitCode, 1);
        // Looks at the raw text of the file for the two characters. compareJUnit then has the file
        // parsed and expects U+FFFD wherever one of them stood in the JSON report's reason.
        QVERIFY(!run.junit.contains("\xEF\xBF\xBE") && !run.junit.contains("\xEF\xBF\xBF"));
        compareJUnit(run);
    }

    // A driver's own thread that crashes 20 ms after loading is caught by
    // the wait at the end of the load check: the library is not usable.
    void threadCrash()
    {
        QTemporaryDir dir;
        // "load" is no driver function: the plan's entry takes effect as the library is loaded.
        // The crash comes 20 ms later, when loading has already succeeded, so the checker has to
        // wait a little before it calls the library usable.
        const QString plan = writePlan(dir, {{"load", {{"threadCrashMs", 20}}}});
        const CheckRun run =
            runCheck({"--library", SSCARD_SCRIPTED, "--only", "reader"}, {}, {}, plan);
        // Status 2, as for a library that does not load at all, and reported by symbols/load
        // although only the reader group was asked for.
        QCOMPARE(run.exitCode, 2);
        const QString found = outcome(run.json, "symbols/load");
        QVERIFY2(found.contains("crashed with SIGSEGV") &&
                     found.contains("outside any driver call, in thread") &&
                     found.contains("of the driver's own"),
                 qPrintable(found));
    }

    // --deadline bounds the run and --max-ms the median of a timed call.
    void timeLimits()
    {
        QTemporaryDir dir;
        // Each call takes at least 30 ms, so the median of the three calls is over the limit of 10
        // ms however fast the machine is.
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
        // The limit was given for one function by name, so the others are timed without one.
        QVERIFY(outcome(slow.json, "timing/ICC_Reader_GetDevID").startsWith("pass"));

        // Replaces the plan of the first run, which has ended by now. With 400 ms added to every
        // function, two calls take 800 ms and the third goes past the deadline of 1 second.
        const QString hang = writePlan(dir, {{"*", {{"delayMs", 400}}}});
        QElapsedTimer timer;
        timer.start();
        const CheckRun late =
            runCheck({"--library", SSCARD_SCRIPTED, "--deadline", "1"}, {}, {}, hang);
        // A generous bound for slow machines, yet far below the 100 seconds that runChecker waits,
        // so that a deadline without effect is noticed.
        QVERIFY(timer.elapsed() < 20000);
        QCOMPARE(late.exitCode, 1);
        // The deadline may cut off more than one check, depending on the machine's speed, so only
        // one such failure is required and no exact number.
        int deadlineFailures = 0;
        for (const nlohmann::json &group : late.json["groups"])
            for (const nlohmann::json &check : group["checks"])
                deadlineFailures +=
                    check["reason"].get<std::string>().find("deadline") != std::string::npos &&
                    check["outcome"] == "fail";
        QVERIFY(deadlineFailures >= 1);
    }

    // A write past the guard zone stops the call at the inaccessible page:
    // one failure, with the buffer, and the function is not called again.
    void overrunPastTheZone()
    {
        QTemporaryDir dir;
        // 5000 bytes are more than the 4096 that the reason names, so the write is stopped before
        // it is complete. The report can then only say "more than 4096", where faultyLibrary's
        // overrun of 1 byte is counted exactly and the call still returns.
        const QString plan = writePlan(dir, {{"ICC_Reader_Libinfo", {{"overrun", 5000}}}});
        const CheckRun run =
            runCheck({"--library", SSCARD_SCRIPTED, "--only", "reader,answers"}, {}, {}, plan);
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(outcome(run.json, "reader/library information"),
                 QString("fail: ICC_Reader_Libinfo wrote more than 4096 bytes past the 256-byte "
                         "buffer (info)"));
        QCOMPARE(field(run.json, "reader/library information", "kind"), QString("overrun"));
        QCOMPARE(field(run.json, "reader/library information", "buffer"), QString("info"));
        QCOMPARE(field(run.json, "reader/library information", "size"), QString("256"));
        QVERIFY2(outcome(run.json, "answers/ICC_Reader_Libinfo")
                     .endsWith("see reader/library information"),
                 qPrintable(outcome(run.json, "answers/ICC_Reader_Libinfo")));
    }

    // Without usable basic information the card checks are skipped and say
    // how to go on; with --check-info they run.
    void checkInformation()
    {
        // Runs without a plan, so the basic information is the scripted driver's stock answer,
        // from which no check information can be taken.
        const CheckRun without = runCheck({"--library", SSCARD_SCRIPTED, "--only", "direct"});
        QVERIFY2(outcome(without.json, "direct/read card")
                         .startsWith("skip: needs the check "
                                     "information") &&
                     outcome(without.json, "direct/read card").endsWith("--check-info gives it"),
                 qPrintable(outcome(without.json, "direct/read card")));
        // The option's text has the form the card functions expect. It is what the answer
        // "a|b|31570864X|320200D156|" of the other tests would give: field 3 first, then field 2,
        // counted from 0, each followed by a bar. The failure expected below shows that iReadCard
        // was really called this time.
        const CheckRun given = runCheck({"--library", SSCARD_SCRIPTED, "--only", "direct",
                                         "--check-info", "320200D156|31570864X|"});
        QVERIFY2(outcome(given.json, "direct/read card").startsWith("fail: iReadCard of"),
                 qPrintable(outcome(given.json, "direct/read card")));
    }

    // --memory-limit caps each check's process: a driver that takes more
    // fails the check, and the run goes on.
    void memoryLimit()
    {
#ifdef __SANITIZE_ADDRESS__
        QSKIP("the cap is not set under AddressSanitizer");
#endif
        QTemporaryDir dir;
        // A single call asks for 512 MiB while the limit is 128 MiB, so the first call already
        // exceeds it.
        const QString plan =
            writePlan(dir, {{"ICC_Reader_Libinfo", {{"leakBytes", 512 * 1024 * 1024}}}});
        const CheckRun run =
            runCheck({"--library", SSCARD_SCRIPTED, "--only", "reader", "--memory-limit", "128"},
                     {}, {}, plan);
        QCOMPARE(run.exitCode, 1);
        // Two wordings are accepted, because an exception for lack of memory that nobody catches
        // ends the process with SIGABRT.
        const QString found = outcome(run.json, "reader/library information");
        QVERIFY2(found.startsWith("fail") &&
                     (found.contains("bad_alloc") || found.contains("SIGABRT")),
                 qPrintable(found));
        // The next check runs in a process of its own with its own limit, so it must not suffer
        // from the one before.
        QVERIFY(outcome(run.json, "reader/open AUTO").startsWith("pass"));
    }

    // Memory a driver never frees grows with the calls: the timing names it.
    void leak()
    {
#ifdef __SANITIZE_ADDRESS__
        QSKIP("resident memory is no measure of leaks under AddressSanitizer");
#endif
        QTemporaryDir dir;
        // Each call keeps 256 KiB. Over the 20 calls that the timing makes of a function when
        // --repeat is not given, that adds up to 5 MiB.
        const QString plan = writePlan(dir, {{"ICC_Reader_Libinfo", {{"leakBytes", 256 * 1024}}},
                                             {"iReadCardBas", {{"answer", "a|b|c|d|"}}}});
        const CheckRun run =
            runCheck({"--library", SSCARD_SCRIPTED, "--only", "timing"}, {}, {}, plan);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(outcome(run.json, "timing/memory growth").contains("likely a leak"),
                 qPrintable(outcome(run.json, "timing/memory growth")));
        // The same driver without a plan is the counterpart: ordinary growth over as many calls
        // must not be taken for a leak.
        const CheckRun sound = runCheck({"--library", SSCARD_SCRIPTED, "--only", "timing"});
        QVERIFY2(outcome(sound.json, "timing/memory growth").startsWith("pass"),
                 qPrintable(outcome(sound.json, "timing/memory growth")));
    }

    // A driver that needs a library from its own folder loads, as it does
    // for the bench; loaded without that folder it does not.
    void siblingLibrary()
    {
        // Loaded directly in the test's process as a control. If this succeeded, the needed
        // library would be found without its folder being searched, and the checker's success
        // below would prove nothing.
        QLibrary alone(SSCARD_SIBLING_DRIVER);
        QVERIFY(!alone.load());
        QVERIFY2(alone.errorString().contains("libsscardsibling.so"),
                 qPrintable(alone.errorString()));
        const CheckRun run = runCheck({"--library", SSCARD_SIBLING_DRIVER, "--only", "symbols"});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err + outcome(run.json, "symbols/load")));
        QVERIFY(outcome(run.json, "symbols/exports").startsWith("pass"));
    }

    // The cardholder's data stays out of every report unless the tester
    // asks for it: masked to its shape, in text and in hexadecimal.
    void cardholderData()
    {
        QTemporaryDir dir;
        QFile faults(dir.filePath("faults.json"));
        QVERIFY(faults.open(QIODevice::WriteOnly));
        // A second basic information that differs: the failure quotes both.
        faults.write(R"([{"function": "iReadCardBas", "after": 1, "count": 1, "status": 0,
                         "message": "changed"}])");
        faults.close();
        // The values to look for are read from the card image and not written out here, so the
        // test follows the image when its contents change.
        const nlohmann::json card =
            nlohmann::json::parse(readAll(SSCARD_DEFAULT_CARD).toStdString());
        QStringList personal;
        for (const auto &[file, item] : {std::pair{"SSSEEF06", "08"}, std::pair{"SSSEEF06", "09"},
                                         std::pair{"SSSEEF05", "07"}, std::pair{"SSSEEF05", "01"}})
            personal << QString::fromStdString(card["files"][file][item]["value"]);
        // Joins the printed, the JUnit and the JSON report, so that one search covers all three.
        // dump() leaves characters outside ASCII as UTF-8, so they are found in it as well.
        const auto reports = [](const CheckRun &run) {
            return run.out.toUtf8() + run.junit.toUtf8() +
                   QByteArray::fromStdString(run.json.dump());
        };
        const CheckRun masked = runCheck({"--library", SSCARD_SIMULATOR}, {}, faults.fileName());
        QCOMPARE(masked.exitCode, 1);
        const QByteArray hidden = reports(masked);
        for (const QString &value : personal) {
            // Looks for the value as text and as hexadecimal in both cases, because answers in
            // bytes are reported as hexadecimal digits and could give the value away in that form.
            const QByteArray text = value.toUtf8();
            for (const QByteArray &form : {text, text.toHex(), text.toHex().toUpper()})
                QVERIFY2(!hidden.contains(form), form.constData());
        }
        QVERIFY(!masked.out.contains("shown"));
        const CheckRun shown = runCheck({"--library", SSCARD_SIMULATOR, "--show-cardholder-data"},
                                        {}, faults.fileName());
        QVERIFY(shown.out.contains("The cardholder's data is shown"));
        QCOMPARE(shown.json["cardholderData"].get<std::string>(), std::string("shown"));
        // The counterpart to the masked run: the same values must be found when asked for. It
        // shows that the search above looked for something that these reports can really contain.
        const QByteArray clear = reports(shown);
        for (const QString &value : personal)
            QVERIFY2(clear.contains(value.toUtf8()), qPrintable(value));
    }

    // A report path that cannot be written is told before any check runs.
    void unwritableReport()
    {
        QElapsedTimer timer;
        timer.start();
        QProcess process;
        // The folder does not exist, so the file cannot be created. An empty standard output
        // together with status 74 shows that the checker tried the path before it reported any
        // check.
        process.start(SSCARD_CHECK_PROGRAM,
                      {"--library", SSCARD_SIMULATOR, "--json", "/nonexistent/report.json"});
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 74);
        QVERIFY(process.readAllStandardOutput().isEmpty());
        QVERIFY(process.readAllStandardError().contains("cannot write /nonexistent/report.json"));
    }

    // An ATR's length must be the one its own format bytes give.
    void atrFormat_data()
    {
        QTest::addColumn<QString>("atr");
        QTest::addColumn<QString>("expected");
        // 6E announces two interface bytes and 14 historical bytes: 2 + 2 + 14 = 18 bytes, which
        // is what the row holds.
        QTest::newRow("T=0, 14 historical bytes") << "3B6E00008638413320020053534341524431"
                                                  << "pass";
        // 6C announces the same two interface bytes but 12 historical ones, so the format bytes
        // give 2 + 2 + 12 = 16 bytes for an answer of 18.
        QTest::newRow("T0 counts 12 historical bytes, 14 follow")
            << "3B6C00008638413320020053534341524431"
            << "fail: ICC_Reader_PowerOn(seat 1) answered an ATR of 18 bytes whose format bytes "
               "give 16";
        // 80 announces one more format byte, 01, which names T=1, and no historical bytes. A
        // protocol other than T=0 requires a check byte, the exclusive or of all bytes after the
        // first: 80 xor 01 = 81. That makes 4 bytes.
        QTest::newRow("T=1 with its check byte") << "3B800181"
                                                 << "pass";
        QTest::newRow("T=1 without its check byte")
            << "3B8001"
            << "fail: ICC_Reader_PowerOn(seat 1) answered an ATR of 3 bytes";
        // F0 announces four interface bytes, but none follow. As the last of them could announce
        // yet more, the full length cannot be told, and the message says "more" in place of a
        // number.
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
        // Only the beginning is compared, so the rows can give just "pass" or the first part of a
        // reason.
        const QString found = outcome(run.json, "reader/power on");
        QVERIFY2(found.startsWith(expected), qPrintable(found));
    }

    // A library that cannot be loaded ends the run with status 2 and why.
    void libraryNotLoaded_data()
    {
        // An empty library means a path in the test's own folder, and an empty content means that
        // no file is written there. The first row has both and so names a file that does not
        // exist.
        QTest::addColumn<QString>("library");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no such file") << QString() << QString() << "No such file";
        // Long enough for the loader to read an ELF header from it.
        QTest::newRow("not a library") << QString() << QString(200, 'x') << "invalid ELF header";
        // This library raises SIGSEGV in its constructor, so the call that loads it never returns.
        // The checker can report that only if it loads the library in another process than its
        // own.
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
        // The QFile lives inside this block, so it is flushed and closed before the checker
        // starts.
        if (!content.isEmpty()) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content.toUtf8());
        }
        const CheckRun run = runCheck({"--library", path});
        QCOMPARE(run.exitCode, 2);
        // The reason must be on the standard error as well as in the report, together with the
        // path that was tried.
        QVERIFY2(run.err.contains("cannot load " + path) && run.err.contains(reason),
                 qPrintable(run.err));
        QCOMPARE(outcome(run.json, "symbols/load").left(5), QString("fail:"));
        compareJUnit(run);
    }

    // Rows with status 0 expect their text on the standard output, those with status 64 on the
    // standard error.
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
        // 0.0004 seconds is 0.4 ms, below the smallest value accepted, 0.001 seconds or 1 ms. The
        // row before covers the plain zero.
        QTest::newRow("timeout under 1 ms")
            << QStringList{"--timeout", "0.0004"} << 64 << "--timeout takes seconds from 0.001";
        // This row and the next two hold options that are valid by themselves but would leave
        // nothing to test. They must be refused as wrong usage, since a run without checks could
        // look like a success.
        QTest::newRow("changes only, none allowed")
            << QStringList{"--only", "changes"} << 64
            << "--only changes tests nothing without --allow-changes";
        QTest::newRow("removal only, no person")
            << QStringList{"--only", "removal"} << 64
            << "--only removal tests nothing without --interactive";
        QTest::newRow("PIN pad, no changes")
            << QStringList{"--pin-pad"} << 64 << "--pin-pad tests nothing without --allow-changes";
        QTest::newRow("max-ms of no function")
            << QStringList{"--max-ms", "iNoSuch=5"} << 64 << "no driver function 'iNoSuch'";
        QTest::newRow("memory limit too small")
            << QStringList{"--memory-limit", "1"} << 64 << "--memory-limit takes MiB from 16";
    }

    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        QProcess process;
        // Started directly because runChecker puts --json and a path in front of the arguments,
        // and these rows are about the command line exactly as given.
        process.start(SSCARD_CHECK_PROGRAM, arguments);
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), exitCode);
        // The stream is chosen by the status the row expects, so a message sent to the wrong
        // stream fails the test as well.
        const QString text = QString::fromUtf8(exitCode == 0 ? process.readAllStandardOutput()
                                                             : process.readAllStandardError());
        QVERIFY2(text.contains(output), qPrintable(text));
    }
};

// This main function sets up a QCoreApplication and no GUI, so the tests run on a machine without
// a display. The moc file is included after it because the class with Q_OBJECT is defined in this
// source file and not in a header.
QTEST_GUILESS_MAIN(CheckTest)
#include "tst_check.moc"
