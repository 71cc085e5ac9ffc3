// The simulator as a whole: card images good and bad, card types and slots,
// the PIN pad, fault injection, write-back of a persisting card, the trace and
// the reader functions.
#include "simulator.h"
#include "simulator/simulatorenvironment.h"
#include "testimage.h"

#include <QtTest>

#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace sim;
using sscard::contract::Id;

// Drives a Simulator through its typed call interface and checks the status and text of each
// Reply. A typical test edits the default card document, writes it as an image into a fresh
// temporary directory, starts a simulator on it and makes calls in a set order, because PIN tries,
// pad entries, selected files and open handles carry over from one call to the next. Tests that
// build a plain Config{} run on the default card instead. Slots ending in _data supply the rows
// for the slot of the same name, one changed detail per row.
class SimulatorTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;

    // Writes the document as card.json into the test's directory and opens a simulator on it. A
    // second start within one test replaces the file of the first. Empty faults or trace means no
    // fault file and no trace.
    std::unique_ptr<Simulator> start(const Json &document, std::string faults = {},
                                     std::string trace = {})
    {
        // The Config members are filled by position: image path, fault file, trace file.
        return std::make_unique<Simulator>(
            Config{test::writeImage(*dir, document), std::move(faults), std::move(trace)});
    }

private slots:
    // Qt Test runs this before each data row too. Assigning the new directory deletes the previous
    // one with its contents, so a FIFO, a lock directory or a card changed by one row cannot reach
    // the next.
    void init() { dir = std::make_unique<QTemporaryDir>(); }

    // Apart from the first three rows, each image is the default document with one field spoiled,
    // so the expected message can name the very path that is wrong.
    void badImages_data()
    {
        QTest::addColumn<QByteArray>("content"); // empty: no file at all
        QTest::addColumn<QString>("message");
        Json noKeys = test::defaultDocument();
        noKeys["keys"].erase("purchase");
        Json shortKey = test::defaultDocument();
        // Four hex digits are two bytes, while an SM4 key has 16 bytes, or 32 digits.
        shortKey["keys"]["read"] = "0011";
        Json badItem = test::defaultDocument();
        // Index 2 counts from zero, and the message is expected to give the same index, as
        // basicInfo[2].item.
        badItem["basicInfo"][2]["item"] = "SSSEEF05/99";
        Json badSlot = test::defaultDocument();
        badSlot["slot"] = "pocket";
        Json badPin = test::defaultDocument();
        // The tryLimit stays as the default card has it, so only the relation between the two
        // numbers is wrong, not the type or the form of either.
        badPin["pin"]["triesLeft"] = 9;
        Json badFault = test::defaultDocument();
        // The doubled d makes a name the driver does not have. Such a rule spoils the whole image
        // instead of being passed over. Json::array is spelled out because nlohmann turns a brace
        // list into an object when each element is a pair that starts with a string, which is just
        // what the inner list relies on.
        badFault["faults"] = Json::array({{{"function", "iReadCardd"}, {"status", -1}}});
        QTest::newRow("missing") << QByteArray() << "无法打开卡片映像";
        QTest::newRow("not JSON") << QByteArray("{\"files\": ") << "JSON 格式错误";
        // This is well-formed JSON, so it gets past the parser and is refused for its root, which
        // must be an object.
        QTest::newRow("not an object") << QByteArray("[1, 2]") << "卡片映像: 应为 JSON 对象";
        QTest::newRow("missing key") << QByteArray(noKeys.dump().c_str()) << "keys: 缺少 purchase";
        QTest::newRow("short key")
            << QByteArray(shortKey.dump().c_str()) << "keys.read: SM4 密钥长度不对";
        QTest::newRow("dangling item") << QByteArray(badItem.dump().c_str()) << "basicInfo[2].item";
        QTest::newRow("bad slot") << QByteArray(badSlot.dump().c_str()) << "slot: 应为";
        QTest::newRow("tries above limit") << QByteArray(badPin.dump().c_str()) << "pin.triesLeft";
        QTest::newRow("unknown fault function")
            << QByteArray(badFault.dump().c_str()) << "没有这个驱动函数: iReadCardd";
    }

    // Creating the simulator reports nothing. A bad image shows up as ImageError in the reply to
    // each call.
    void badImages()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, message);
        const std::string path = dir->filePath("card.json").toStdString();
        // An empty content leaves the file unwritten, which is how the "missing" row gets its
        // missing file.
        if (!content.isEmpty())
            std::ofstream(path) << content.toStdString();
        // Built without start(), which takes a Json document and so could not write content that
        // is no JSON.
        Simulator simulator{Config{path, {}, {}}};
        // Every function fails the same way, reader functions included.
        for (const Reply &reply :
             {simulator.call<Id::iReadCardBas>(3), simulator.call<Id::ICC_Reader_Open>(nullptr),
              simulator.call<Id::iReadCardBas_HSM_Step1tostep2>("00"),
              simulator.call<Id::ICC_Reader_Libinfo>()}) {
            // Opening a reader with a null name is otherwise a BadArgument, as readerHandles()
            // checks, so ImageError here also shows that the image is judged before the arguments
            // are.
            QCOMPARE(reply.status, int(ImageError));
            QVERIFY2(QString::fromStdString(reply.text).contains(message), reply.text.c_str());
        }
    }

    // Card type 1 looks in the contact slot alone and type 2 in the contactless one. Type 3
    // accepts either, and its refusal therefore names both places. Types 0 and 5 lie just outside
    // the valid range of 1 to 4.
    void cardTypesLookInTheirSlots_data()
    {
        QTest::addColumn<QString>("slot");
        QTest::addColumn<int>("cardType");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("contact, 1") << "contact" << 1 << int(Ok) << "";
        QTest::newRow("contact, 2") << "contact" << 2 << int(NoCard) << "非接触感应区没有卡片";
        QTest::newRow("contact, 4") << "contact" << 4 << int(Ok) << "";
        QTest::newRow("contactless, 1")
            << "contactless" << 1 << int(NoCard) << "接触卡座中没有卡片";
        QTest::newRow("contactless, 2") << "contactless" << 2 << int(Ok) << "";
        QTest::newRow("contactless, 3") << "contactless" << 3 << int(Ok) << "";
        QTest::newRow("none, 3") << "none" << 3 << int(NoCard)
                                 << "接触卡座和非接触感应区都没有卡片";
        // A card is in the slot here, so the refusal can only come from the type itself, and its
        // status differs from that of a missing card.
        QTest::newRow("type 0") << "contact" << 0 << int(BadArgument) << "卡类型无效: 0";
        QTest::newRow("type 5") << "contact" << 5 << int(BadArgument) << "卡类型无效: 5";
    }

    void cardTypesLookInTheirSlots()
    {
        QFETCH(QString, slot);
        QFETCH(int, cardType);
        QFETCH(int, status);
        QFETCH(QString, message);
        Json document = test::defaultDocument();
        document["slot"] = slot.toStdString();
        auto simulator = start(document);
        // The four calls run in the order written and all finish before the first check. They
        // share one simulator, so in the rows that expect Ok the PIN check and the debit act on
        // the same card that was just read.
        for (const Reply &reply :
             {simulator->call<Id::iReadCardBas>(cardType),
              simulator->call<Id::iVerifyPIN>(cardType),
              simulator->call<Id::iReadCardBas_HSM_Step1>(cardType),
              simulator->call<Id::iDoDebit>(cardType, test::kCheckInfo, "1|1|20161122141314|")}) {
            QCOMPARE(reply.status, status);
            // On Ok the text is the function's own result, which differs among the four calls, so
            // it is compared only for refusals.
            if (status != Ok)
                QVERIFY2(QString::fromStdString(reply.text).startsWith(message),
                         reply.text.c_str());
        }
    }

    // The second argument of iReadCard chooses the PIN handling: 1 takes an entry from the PIN
    // pad, 2 is used by other tests to read without one, and 3 is refused as a BadArgument.
    void directReadWithPinUsesThePinPad()
    {
        Json document = test::defaultDocument();
        // The first read consumes 000000 and fails, the second consumes 123456, the default card's
        // PIN, and succeeds. The order of the entries decides the order of the results.
        document["pinPad"] = {"000000", "123456"};
        auto simulator = start(document);
        const Reply wrong = simulator->call<Id::iReadCard>(3, 1, test::kCheckInfo, test::kAddress);
        QCOMPARE(wrong.status, int(PinWrong));
        QVERIFY(simulator->call<Id::iReadCard>(3, 1, test::kCheckInfo, test::kAddress).ok());
        QCOMPARE(simulator->call<Id::iReadCard>(3, 3, test::kCheckInfo, test::kAddress).status,
                 int(BadArgument));
    }

    void pinPadEntriesAreUsedInOrderAndTheLastRepeats()
    {
        Json document = test::defaultDocument();
        document["pinPad"] = {"111111", "222222"};
        auto simulator = start(document);
        // ICC_Reader_Open returns the handle in the status, as a positive number. Errors are
        // negative, so one field serves both.
        const std::int64_t handle = simulator->call<Id::ICC_Reader_Open>("AUTO").status;
        QCOMPARE(simulator->call<Id::ICC_Reader_GetPassword>(handle, 1, 12, 30).text,
                 std::string("111111"));
        QCOMPARE(simulator->call<Id::ICC_Reader_GetPassword>(handle, 1, 12, 30).text,
                 std::string("222222"));
        // Both entries are used up by now, and the last one is given again instead of an error.
        QCOMPARE(simulator->call<Id::ICC_Reader_GetPassword>(handle, 1, 12, 30).text,
                 std::string("222222"));
        // The third argument is the greatest length, so the entry 222222 is cut to its first four
        // digits.
        QCOMPARE(simulator->call<Id::ICC_Reader_GetPassword>(handle, 1, 4, 30).text,
                 std::string("2222"));
        // Only one reader was opened, so the number after its handle belongs to none.
        QCOMPARE(simulator->call<Id::ICC_Reader_GetPassword>(handle + 1, 1, 12, 30).status,
                 int(InvalidHandle));
        // An explicit empty array is needed, since assigning an empty brace pair would store null.
        document["pinPad"] = Json::array();
        auto silent = start(document);
        const std::int64_t other = silent->call<Id::ICC_Reader_Open>("AUTO").status;
        QCOMPARE(silent->call<Id::ICC_Reader_GetPassword>(other, 1, 12, 30).status,
                 int(PinPadEmpty));
        // The direct functions take their PIN from the same pad. With no entry at all the answer
        // is PinPadEmpty, which callers can tell from a wrong PIN.
        QCOMPARE(silent->call<Id::iVerifyPIN>(3).status, int(PinPadEmpty));
    }

    void changePinTakesThreeEntries()
    {
        Json document = test::defaultDocument();
        // iChangePIN takes the entries in this order: the old PIN, the new one, and the new one
        // again. One call uses up all three.
        document["pinPad"] = {"123456", "246810", "246810"};
        auto simulator = start(document);
        QVERIFY(simulator->call<Id::iChangePIN>(3).ok());
        // The pad now repeats 246810, the new PIN.
        QVERIFY(simulator->call<Id::iVerifyPIN>(3).ok());
    }

    // One simulator is kept for the whole test, so each read checks what the write or debit before
    // it left on the card.
    void directWriteAndDebitChangeTheCard()
    {
        Simulator simulator{Config{}};
        // The address text names a file and then its items, and the data text repeats the file and
        // gives one value per item in the same order. Here 0C receives 100000 and 0D receives
        // 19900101.
        QVERIFY(simulator
                    .call<Id::iWriteCard>(3, test::kCheckInfo, "SSSEEF06|0C|0D|$",
                                          "SSSEEF06|100000|19900101|$")
                    .ok());
        // The answer leaves out the file name and closes each value with a bar, the last one too.
        QCOMPARE(simulator.call<Id::iReadCard>(3, 2, test::kCheckInfo, "SSSEEF06|0C|0D|$").text,
                 std::string("100000|19900101|"));
        QCOMPARE(simulator.call<Id::iDoDebit>(3, test::kCheckInfo, "10|20.5|20161122141314|").text,
                 std::string("00000001|"));
        // The record starts with the transaction number that the debit returned. The amounts come
        // back with two decimals, so 10 reads as 10.00 and 20.5 as 20.50.
        QCOMPARE(simulator.call<Id::iReadDebitRecord>(3).text,
                 std::string("00000001|20161122141314|10.00|20.50|"));
        // This check information is well formed but belongs to another card, which gives a
        // mismatch and not a FormatError.
        QCOMPARE(simulator.call<Id::iDoDebit>(3, "A|B|", "10|20.5|20161122141314|").status,
                 int(CheckInfoMismatch));
        // The only difference from the accepted debit is 30 in place of 10, which puts the first
        // amount above the second. Equal amounts are accepted, as the 1|1 debits of other tests
        // show.
        QCOMPARE(
            simulator.call<Id::iDoDebit>(3, test::kCheckInfo, "30|20.5|20161122141314|").status,
            int(FormatError));
    }

    // Tells the two functions apart by what they leave behind: iUnblockPIN gives the tries back
    // and keeps the PIN, while iReloadPIN replaces the PIN with the image's resetValue.
    void directReloadAndUnblock()
    {
        Json document = test::defaultDocument();
        document["pin"]["triesLeft"] = 0;
        document["pin"]["resetValue"] = "555555";
        auto simulator = start(document);
        QCOMPARE(simulator->call<Id::iVerifyPIN>(3).status, int(PinBlocked));
        // A text without any bar has no fields to compare, so it fails on its form, before the
        // question of a mismatch arises.
        QCOMPARE(simulator->call<Id::iUnblockPIN>(3, "x").status, int(FormatError));
        QVERIFY(simulator->call<Id::iUnblockPIN>(3, test::kCheckInfo).ok());
        QVERIFY(simulator->call<Id::iVerifyPIN>(3).ok());
        QVERIFY(simulator->call<Id::iReloadPIN>(3, test::kCheckInfo).ok());
        // The pad still types the old PIN, which was right one call earlier. It is wrong now
        // because the card's PIN has become 555555.
        QCOMPARE(simulator->call<Id::iVerifyPIN>(3).status, int(PinWrong));
    }

    // A rule skips the first "after" matching calls and then applies to the next "count" of them,
    // or to all later ones when no count is given. With after 2 and count 1, calls one and two
    // answer 0, the third answers 7 and the rest answer 0 again.
    void faults_data()
    {
        QTest::addColumn<QByteArray>("rule");
        QTest::addColumn<QString>("outcomes"); // status of five calls of iReadCardBas
        QTest::newRow("always") << QByteArray(R"({"function":"iReadCardBas","status":-5})")
                                << "-5 -5 -5 -5 -5";
        QTest::newRow("twice") << QByteArray(R"({"function":"iReadCardBas","status":-5,"count":2})")
                               << "-5 -5 0 0 0";
        QTest::newRow("third only")
            << QByteArray(R"({"function":"iReadCardBas","status":7,"after":2,"count":1})")
            << "0 0 7 0 0";
        // A rule with neither status, slot nor delay answers -90. The star matches any function.
        QTest::newRow("every function")
            << QByteArray(R"({"function":"*","count":1})") << "-90 0 0 0 0";
        QTest::newRow("other function")
            << QByteArray(R"({"function":"iReadCard","status":-5})") << "0 0 0 0 0";
        // A slot rule changes where the card is instead of giving a fixed status. The count of 1
        // is spent on the second call, yet -12 (NoCard) goes on to the end, because nothing puts
        // the card back.
        QTest::newRow("card taken out")
            << QByteArray(R"({"function":"iReadCardBas","slot":"none","after":1,"count":1})")
            << "0 -12 -12 -12 -12";
    }

    void faults()
    {
        QFETCH(QByteArray, rule);
        QFETCH(QString, outcomes);
        // Rules come from a file of their own; the image's rules come first.
        const std::string path = dir->filePath("faults.json").toStdString();
        // The unnamed stream is closed at the end of this statement, so the rules are on disk
        // before the simulator starts. This file wraps them in an object with a faults member,
        // while slowCard() writes a bare array. Both forms are accepted.
        std::ofstream(path) << "{\"faults\": [" << rule.toStdString() << "]}";
        auto simulator = start(test::defaultDocument(), path);
        QStringList got;
        for (int i = 0; i < 5; ++i)
            got << QString::number(simulator->call<Id::iReadCardBas>(3).status);
        // The results are compared as one text, so a failure prints the whole sequence and shows
        // where the rule began and ended.
        QCOMPARE(got.join(' '), outcomes);
    }

    void slowCard_data()
    {
        QTest::addColumn<QByteArray>("rule");
        // Three calls of iReadCardBas: "slow" when it took the delay at least.
        QTest::addColumn<QString>("outcomes");
        // A rule that has a delay but no status lets the call do its normal work, only later, so
        // the status stays 0.
        QTest::newRow("answers late, then as usual")
            << QByteArray(R"({"function":"iReadCardBas","delayMs":400,"count":1})")
            << "slow:0 fast:0 fast:0";
        // Delay, status and message combine in one rule. The two raw literals join into a single
        // JSON object, which is why the first ends with a comma.
        QTest::newRow("answers a fault late")
            << QByteArray(R"({"function":"iReadCardBas","delayMs":400,"status":-40,)"
                          R"("message":"卡片读写超时","after":1,"count":1})")
            << "fast:0 slow:-40 fast:0";
        QTest::newRow("every function")
            << QByteArray(R"({"function":"*","delayMs":400,"after":2})") << "fast:0 fast:0 slow:0";
        // Giving delayMs, even as 0, keeps the rule from answering the default fault of -90 that a
        // bare rule gives.
        QTest::newRow("no delay is no fault")
            << QByteArray(R"({"function":"iReadCardBas","delayMs":0})") << "fast:0 fast:0 fast:0";
        // The count limits the delay to the first call, but the card it took out stays out, so the
        // later calls fail at once.
        QTest::newRow("card taken out late")
            << QByteArray(R"({"function":"iReadCardBas","delayMs":400,"slot":"none","count":1})")
            << "slow:-12 fast:-12 fast:-12";
    }

    void slowCard()
    {
        QFETCH(QByteArray, rule);
        QFETCH(QString, outcomes);
        // Must equal the delayMs in the rows of slowCard_data(), since it is the border between
        // slow and fast.
        constexpr qint64 kDelayMs = 400;
        const std::string path = dir->filePath("faults.json").toStdString();
        std::ofstream(path) << "[" << rule.toStdString() << "]";
        auto simulator = start(test::defaultDocument(), path);
        QStringList got;
        for (int i = 0; i < 3; ++i) {
            QElapsedTimer timer;
            timer.start();
            const int status = simulator->call<Id::iReadCardBas>(3).status;
            // Anything from 400 ms up counts as slow, so a delay that overshoots still passes. The
            // timer is new for each call, and one delay does not add to the next.
            got << QStringLiteral("%1:%2").arg(timer.elapsed() >= kDelayMs ? "slow" : "fast",
                                               QString::number(status));
        }
        QCOMPARE(got.join(' '), outcomes);
    }

    // Here the rule sits in the image itself and not in a file of its own.
    void faultMessageIsAnswered()
    {
        Json document = test::defaultDocument();
        document["faults"] =
            Json::array({{{"function", "iDoDebit"}, {"status", -33}, {"message", "余额不足"}}});
        auto simulator = start(document);
        const Reply reply =
            simulator->call<Id::iDoDebit>(3, test::kCheckInfo, "1|1|20161122141314|");
        QCOMPARE(reply.status, -33);
        QCOMPARE(reply.text, std::string("余额不足"));
        // The empty record list shows that a faulted debit stops before it changes the card. It
        // does not debit first and report an error afterwards.
        QCOMPARE(simulator->call<Id::iReadDebitRecord>(3).text, std::string());
    }

    // The rule fires on the second card step, so the first step and the encryption machine's
    // answer are genuine, and only the card's absence can end the chain.
    void cardTakenOutBetweenStepsEndsTheChain()
    {
        Json document = test::defaultDocument();
        document["faults"] =
            Json::array({{{"function", "iReadCard_HSM_Step2"}, {"slot", "none"}, {"count", 1}}});
        auto simulator = start(document);
        const std::string challenge =
            simulator->call<Id::iReadCard_HSM_Step1>(3, test::kCheckInfo, test::kAddress).text;
        // The c_str() of one result feeds the next call. Keeping each text in a named string keeps
        // that pointer valid while the call runs.
        const std::string authentication =
            simulator->call<Id::iReadCard_HSM_Step1tostep2>(challenge.c_str()).text;
        QCOMPARE(simulator->call<Id::iReadCard_HSM_Step2>(authentication.c_str()).status,
                 int(NoCard));
    }

    // Each content is refused as a whole. Several rules name iReadCard while badFaultFiles() calls
    // iReadCardBas, so a bad rule matters even for a function it does not concern.
    void badFaultFiles_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not JSON") << QByteArray("[");
        // A positive status from ICC_Reader_Open means a handle, so a fault that answers 3 would
        // look like a reader opened with success.
        QTest::newRow("positive handle")
            << QByteArray(R"([{"function":"ICC_Reader_Open","status":3}])");
        QTest::newRow("bad slot") << QByteArray(R"([{"function":"iReadCard","slot":"floor"}])");
        QTest::newRow("negative count") << QByteArray(R"([{"function":"iReadCard","count":-1}])");
        QTest::newRow("no function") << QByteArray(R"([{"status":-1}])");
        QTest::newRow("negative delay") << QByteArray(R"([{"function":"iReadCard","delayMs":-1}])");
        QTest::newRow("delay not a number")
            << QByteArray(R"([{"function":"iReadCard","delayMs":"2s"}])");
        // One hour is 60 * 60 * 1000 = 3600000 ms, so this is the first value above the limit.
        QTest::newRow("delay over an hour")
            << QByteArray(R"([{"function":"iReadCard","delayMs":3600001}])");
    }

    void badFaultFiles()
    {
        QFETCH(QByteArray, content);
        const std::string path = dir->filePath("faults.json").toStdString();
        std::ofstream(path) << content.toStdString();
        auto simulator = start(test::defaultDocument(), path);
        const Reply reply = simulator->call<Id::iReadCardBas>(3);
        QCOMPARE(reply.status, int(ImageError));
        // The status is the same ImageError as for a bad card image, and only the start of the
        // text tells which of the two files is at fault.
        QVERIFY2(QString::fromStdString(reply.text).startsWith("故障配置错误"), reply.text.c_str());
    }

    void persistingCardKeepsItsChanges()
    {
        Json document = test::defaultDocument();
        document["persist"] = true;
        document["pinPad"] = {"000000"};
        // A member the simulator has no use for. It must survive, so the write-back has to keep
        // the document and not just the fields it knows.
        document["comment"] = "kept on write-back";
        const std::string path = test::writeImage(*dir, document);
        {
            // The inner block ends this simulator before the next one opens the image, so what the
            // second sees can only have come from the file.
            Simulator simulator{Config{path, {}, {}}};
            QVERIFY(
                simulator
                    .call<Id::iWriteCard>(3, test::kCheckInfo, "SSSEEF06|09|$", "SSSEEF06|张三|$")
                    .ok());
            QVERIFY(simulator.call<Id::iDoDebit>(3, test::kCheckInfo, "5|5|20200101120000|").ok());
            QCOMPARE(simulator.call<Id::iVerifyPIN>(3).status, int(PinWrong));
        }
        Simulator reloaded{Config{path, {}, {}}};
        // Mode 2 reads without a PIN, so this call takes no pad entry and leaves the count of
        // tries alone for the check further down.
        QCOMPARE(reloaded.call<Id::iReadCard>(3, 2, test::kCheckInfo, "SSSEEF06|09|$").text,
                 std::string("张三|"));
        QCOMPARE(reloaded.call<Id::iReadDebitRecord>(3).text,
                 std::string("00000001|20200101120000|5.00|5.00|"));
        // The card starts with three tries. The first simulator's wrong PIN left two in the file,
        // and this one leaves one. An unsaved count would answer 2 here.
        QCOMPARE(reloaded.call<Id::iVerifyPIN>(3).text, std::string("PIN错误,还可尝试1次"));
        const Json saved = Json::parse(test::readFile(path));
        QCOMPARE(saved["comment"].get<std::string>(), std::string("kept on write-back"));
        // The lock file stays beside the image by design of this check, while no temporary file
        // may be left over.
        QCOMPARE(QDir(dir->path()).entryList(QDir::Files),
                 QStringList({"card.json", "card.json.lock"}));
    }

    void failedWriteBackKeepsTheOldImage_data()
    {
        QTest::addColumn<QString>("obstacle");
        QTest::addColumn<QString>("reason");
        QTest::newRow("file size limit") << "fsize"
                                         << "File too large";
        QTest::newRow("lock file is a directory") << "lock"
                                                  << "锁文件";
    }

    // Root may write anywhere, so the write-back is made to fail by a file
    // size limit (as a full disk would) or by a lock that cannot be taken.
    void failedWriteBackKeepsTheOldImage()
    {
        QFETCH(QString, obstacle);
        QFETCH(QString, reason);
        Json document = test::defaultDocument();
        document["persist"] = true;
        const std::string path = test::writeImage(*dir, document);
        // The exact bytes are kept, so the later comparison also catches a rewrite that holds the
        // same data in another layout.
        const std::string before = test::readFile(path);
        Simulator simulator{Config{path, {}, {}}};
        Reply reply;
        if (obstacle == "fsize") {
            // The limit lives only as long as this block. It has to be gone before the last write
            // of the test, which must succeed.
            const test::FileSizeLimit limit(64);
            reply = simulator.call<Id::iWriteCard>(3, test::kCheckInfo, "SSSEEF06|09|$",
                                                   "SSSEEF06|Lost|$");
        } else {
            // A directory in the lock file's place cannot be opened for writing, so the lock
            // cannot be taken.
            QVERIFY(QDir().mkdir(QString::fromStdString(path + ".lock")));
            reply = simulator.call<Id::iWriteCard>(3, test::kCheckInfo, "SSSEEF06|09|$",
                                                   "SSSEEF06|Lost|$");
            // Clears the way for the last write. QDir::rmdir removes only empty directories, so
            // this also shows that nothing was put inside.
            QVERIFY(QDir().rmdir(QString::fromStdString(path + ".lock")));
        }
        QCOMPARE(reply.status, int(WriteBackFailed));
        QVERIFY2(QString::fromStdString(reply.text).startsWith("写回卡片映像失败,卡片未改变"),
                 reply.text.c_str());
        QVERIFY2(QString::fromStdString(reply.text).contains(reason), reply.text.c_str());
        QCOMPARE(test::readFile(path), before);
        QCOMPARE(QDir(dir->path()).entryList({"*.tmp-*"}, QDir::Files), QStringList());
        // Nor does the card in memory keep a change that the image did not.
        QCOMPARE(simulator.call<Id::iReadCard>(3, 2, test::kCheckInfo, "SSSEEF06|09|$").text,
                 std::string("Mirovel|"));
        // One failed write-back must not stop the simulator from saving later. Once the obstacle
        // is gone, the same write reaches the file.
        QVERIFY(
            simulator.call<Id::iWriteCard>(3, test::kCheckInfo, "SSSEEF06|09|$", "SSSEEF06|Kept|$")
                .ok());
        QVERIFY(test::readFile(path).find("Kept") != std::string::npos);
    }

    // With no image path the changes live in the memory of one simulator. The second starts from
    // the default card again and finds no debit record.
    void defaultCardNeverPersists()
    {
        Simulator simulator{Config{}};
        QVERIFY(simulator.call<Id::iDoDebit>(3, test::kCheckInfo, "1|1|20161122141314|").ok());
        Simulator fresh{Config{}};
        QCOMPARE(fresh.call<Id::iReadDebitRecord>(3).text, std::string());
    }

    void traceHasOneLinePerCallAndNoSecrets()
    {
        Json document = test::defaultDocument();
        document["pinPad"] = {"918273"};
        document["pin"]["value"] = "918273";
        const std::string trace = dir->filePath("trace.log").toStdString();
        auto simulator = start(document, {}, trace);
        QVERIFY(simulator->call<Id::iVerifyPIN>(3).ok());
        const std::int64_t handle = simulator->call<Id::ICC_Reader_Open>("AUTO").status;
        QCOMPARE(simulator->call<Id::ICC_Reader_GetPassword>(handle, 1, 12, 30).text,
                 std::string("918273"));
        simulator->call<Id::ICC_Reader_PowerOn>(handle, 1);
        // A VERIFY command: class, instruction, two parameter bytes, the length 3, then the six
        // digits of the PIN packed two to a byte.
        const unsigned char verify[] = {0x00, 0x20, 0x00, 0x00, 0x03, 0x91, 0x82, 0x73};
        // The length 2 is given because the second byte is zero, which would otherwise end the
        // string after one byte.
        QCOMPARE(simulator->call<Id::ICC_Reader_Application>(handle, 1, sizeof verify, verify).text,
                 std::string("\x90\x00", 2));
        simulator->call<Id::iReadCard>(3, 1, "bad\xff|x|", test::kAddress);
        const QStringList lines =
            QString::fromStdString(test::readFile(trace)).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 6);
        // The shape of a line is a time with milliseconds, a number in brackets, the function with
        // its arguments, an arrow and the status.
        const QRegularExpression shape(
            R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] \w+\(.*\) -> -?\d+)");
        for (const QString &line : lines)
            QVERIFY2(shape.match(line).hasMatch(), qPrintable(line));
        QVERIFY(lines[0].contains("iVerifyPIN(cardType=3) -> 0"));
        QVERIFY(
            lines[2].contains("ICC_Reader_GetPassword(readerHandle=1, promptMode=1, maxLength=12, "
                              "timeoutSeconds=30) -> 0"));
        // The five header bytes, including the length, stay readable. The three after them hold
        // the PIN and appear only as a count.
        QVERIFY(lines[4].contains("command=0020000003 +3 bytes hidden"));
        // The check information masked to its shape, the ill-formed byte as '?'.
        QVERIFY2(lines[5].contains("checkInfo=\"AAA?|A|\""), qPrintable(lines[5]));
        QVERIFY(lines[5].contains("-> -13: \"卡校验信息不符"));
        const std::string all = test::readFile(trace);
        QVERIFY(all.find("918273") == std::string::npos);
        for (const char *key :
             {"3634BDB55A63BE5428736EA320F9A7F5", "EF1B79CD7434A5E0DBEB6E08F6FC167A"})
            QVERIFY(all.find(key) == std::string::npos);
    }

    // Every PIN flow, every reader function and the reads of personal data,
    // traced: no PIN, PUK, key or personal value appears, as text or as hex.
    void traceKeepsSecretsAndPersonalDataOut()
    {
        Json document = test::defaultDocument();
        // Replaces the whole pin object, so each secret has a known value to search for. The PUK
        // ends with the digits of resetValue, so a trace that showed it would fail under both.
        document["pin"] = {
            {"value", "918273"}, {"tryLimit", 3}, {"resetValue", "283746"}, {"puk", "19283746"}};
        // iVerifyPIN takes the first entry and iChangePIN the other three: old, new, new. From
        // then on the pad repeats 564738, which is the new PIN that the read in mode 1 needs.
        document["pinPad"] = {"918273", "918273", "564738", "564738"};
        const std::vector<std::pair<const char *, std::string>> personal = {
            {"08", "110105197703152398"}, {"09", "Mirovel Qanat"}, {"0A", "性别女"},
            {"0B", "民族汉族"},           {"0C", "籍贯浙江"},      {"0D", "出生19770315"}};
        for (const auto &[item, value] : personal)
            document["files"]["SSSEEF06"][item] = {{"value", value}, {"maxLength", 30}};
        const std::string trace = dir->filePath("trace.log").toStdString();
        auto simulator = start(document, {}, trace);
        int calls = 0;
        // Counts a call and hands on its text. Calls that are checked by status do not pass
        // through here, so they are added to calls by hand. A call added to this test must be
        // counted in one of the two ways.
        const auto step = [&](const Reply &reply) {
            ++calls;
            return reply.text;
        };
        // The direct PIN functions and a read that takes the PIN pad.
        QVERIFY(simulator->call<Id::iVerifyPIN>(3).ok());
        QVERIFY(simulator->call<Id::iChangePIN>(3).ok());
        QVERIFY(simulator->call<Id::iReadCard>(3, 1, test::kCheckInfo, test::kAddress).ok());
        QVERIFY(simulator->call<Id::iReloadPIN>(3, test::kCheckInfo).ok());
        QVERIFY(simulator->call<Id::iUnblockPIN>(3, test::kCheckInfo).ok());
        calls += 5;
        // The PIN chains, with the encryption machine's answers between.
        std::string data = step(simulator->call<Id::iReloadPIN_HSM_Step1>(3, test::kCheckInfo));
        // Each step's text is the next step's input. The call has returned before its result
        // replaces data, so the pointer from c_str() stays valid while it is in use.
        data = step(simulator->call<Id::iReloadPIN_HSM_Step1tostep2>(data.c_str()));
        data = step(simulator->call<Id::iReloadPIN_HSM_Step2>(data.c_str()));
        data = step(simulator->call<Id::iReloadPIN_HSM_Step2tostep3>(data.c_str()));
        QCOMPARE(step(simulator->call<Id::iReloadPIN_HSM_Step3>(data.c_str())),
                 std::string("PIN已重置"));
        data = step(simulator->call<Id::iUnblockPIN_HSM_Step1>(3, test::kCheckInfo));
        data = step(simulator->call<Id::iUnblockPIN_HSM_Step1tostep2>(data.c_str()));
        data = step(simulator->call<Id::iUnblockPIN_HSM_Step2>(data.c_str()));
        data = step(simulator->call<Id::iUnblockPIN_HSM_Step2tostep3>(data.c_str()));
        QCOMPARE(step(simulator->call<Id::iUnblockPIN_HSM_Step3>(data.c_str())),
                 std::string("PIN已解锁"));
        // The reads of the holder's data.
        QVERIFY(step(simulator->call<Id::iReadCardBas>(3)).find("Mirovel Qanat") !=
                std::string::npos);
        data = step(simulator->call<Id::iReadCard_HSM_Step1>(3, test::kCheckInfo, test::kAddress));
        data = step(simulator->call<Id::iReadCard_HSM_Step1tostep2>(data.c_str()));
        QVERIFY(step(simulator->call<Id::iReadCard_HSM_Step2>(data.c_str()))
                    .find("110105197703152398") != std::string::npos);
        // Every reader function, APDUs that carry PINs and a READ BINARY.
        const std::int64_t handle = simulator->call<Id::ICC_Reader_Open>("AUTO").status;
        step(simulator->call<Id::ICC_Reader_Libinfo>());
        step(simulator->call<Id::ICC_Reader_Version>(handle));
        step(simulator->call<Id::ICC_Reader_GetDevID>(handle));
        QCOMPARE(step(simulator->call<Id::ICC_Reader_GetPassword>(handle, 1, 12, 30)),
                 std::string("564738"));
        step(simulator->call<Id::ICC_Reader_GetStatus>(handle, 1));
        QVERIFY(simulator->call<Id::ICC_Reader_PowerOn>(handle, 1).status > 0);
        calls += 2;
        // The order matters. VERIFY uses 283746 because the reload chain set the PIN to
        // resetValue, CHANGE REFERENCE DATA starts from that same PIN, and READ BINARY needs the
        // file that SELECT chose.
        const char *const apdus[] = {
            "0020000003283746",                     // VERIFY
            "0024000006283746564738",               // CHANGE REFERENCE DATA: old, new
            "002C00000719283746283746",             // RESET RETRY COUNTER: PUK, new
            "00DA00000D4D69726F76656C2051616E6174", // unknown, with the name
            "00A4000002EF06",                       // SELECT
            "00B0000000",                           // READ BINARY
        };
        std::string readBinary;
        for (const char *apdu : apdus) {
            const Bytes command = fromHex(apdu).value();
            // Overwritten on each round, so after the loop it holds the answer to the last
            // command, which has to remain the READ BINARY.
            readBinary = step(simulator->call<Id::ICC_Reader_Application>(
                handle, 1, std::int64_t(command.size()), command.data()));
        }
        // The caller gets the personal data in full. Only the trace must leave it out, and without
        // this check the search below could pass because nothing was read.
        QVERIFY(readBinary.find("110105197703152398") != std::string::npos);
        QVERIFY(simulator->call<Id::ICC_Reader_PowerOff>(handle, 1).ok());
        QVERIFY(simulator->call<Id::ICC_Reader_Close>(handle).ok());
        calls += 2;

        const std::string all = test::readFile(trace);
        // One line per call, 34 in all: 24 up to ICC_Reader_GetStatus, two for open and power-on,
        // six commands, and two for power-off and close.
        QCOMPARE(int(std::count(all.begin(), all.end(), '\n')), calls);
        QVERIFY(all.find("command=0024000006 +6 bytes hidden") != std::string::npos);
        QVERIFY(all.find("command=002C000007 +7 bytes hidden") != std::string::npos);
        QVERIFY(all.find("command=00DA00000D +13 bytes hidden") != std::string::npos);
        // This command has no data behind its header, so it is shown whole.
        QVERIFY(all.find("command=00B0000000") != std::string::npos);
        std::vector<std::string> secrets = {"918273", "564738", "283746", "19283746"};
        for (const auto &[name, key] : document["keys"].items())
            secrets.push_back(key.get<std::string>());
        for (const auto &[item, value] : personal)
            secrets.push_back(value);
        // The check information is the card's identification code and number.
        for (const QString &field : QString(test::kCheckInfo).split('|', Qt::SkipEmptyParts))
            secrets.push_back(field.toStdString());
        for (const std::string &secret : secrets) {
            // Looks for the text itself and for its bytes in upper and lower case hex. A PIN
            // packed two digits to a byte needs no form of its own, since its hex dump reads the
            // same as the PIN.
            const std::string hex = toHex(Bytes(secret.begin(), secret.end()));
            for (const std::string &form :
                 {secret, hex, QString::fromStdString(hex).toLower().toStdString()})
                QVERIFY2(all.find(form) == std::string::npos, (form + " in the trace").c_str());
        }
    }

    // Asked for, the trace shows the cardholder's data in clear, which its
    // first line says; never said of a masked trace.
    void traceShowsCardholderDataWhenAsked_data()
    {
        QTest::addColumn<bool>("shown");
        QTest::newRow("shown") << true;
        QTest::newRow("masked") << false;
    }

    void traceShowsCardholderDataWhenAsked()
    {
        QFETCH(bool, shown);
        if (shown)
            qputenv(sim::kTraceCardholderDataVariable, "show");
        // Runs on every way out, including the early return of a failed check. Without it the
        // variable would stay set for the rows and tests that follow in this process.
        const auto restore = qScopeGuard([] { qunsetenv(sim::kTraceCardholderDataVariable); });
        const std::string trace = dir->filePath(shown ? "shown.log" : "masked.log").toStdString();
        auto simulator = start(test::defaultDocument(), {}, trace);
        simulator->call<Id::iReloadPIN>(3, test::kCheckInfo);
        // The second call is there to show that the notice is written once per trace and not once
        // per call.
        simulator->call<Id::iReloadPIN>(3, test::kCheckInfo);
        const std::string all = test::readFile(trace);
        const std::string firstLine = all.substr(0, all.find('\n'));
        const std::string inClear =
            "] SSCardDriver simulator: the cardholder's data is shown in clear";
        // Tests whether the first line ends with the notice. The size is compared first because
        // the subtraction is unsigned and would wrap around on a shorter line.
        const bool said =
            firstLine.size() > inClear.size() &&
            firstLine.compare(firstLine.size() - inClear.size(), inClear.size(), inClear) == 0;
        QVERIFY2(said == shown, all.c_str());
        // First and last place are equal when the notice occurs once, and also when it does not
        // occur at all, so the check fits both rows.
        QCOMPARE(all.find("shown in clear") == all.rfind("shown in clear"), true);
        const std::string passed = "checkInfo=\"" + std::string(test::kCheckInfo) + "\"";
        QVERIFY2((all.find(passed) != std::string::npos) == shown, all.c_str());
        // Two calls make two lines, and the notice adds a third when the data is shown.
        QCOMPARE(int(std::count(all.begin(), all.end(), '\n')), shown ? 3 : 2);
    }

    // A long argument is cut in the trace, with its whole length told.
    void traceCutsLongArguments()
    {
        const std::string trace = dir->filePath("long.log").toStdString();
        auto simulator = start(test::defaultDocument(), {}, trace);
        const std::string checkInfo(5000, '7');
        // The reply does not matter here, only its line. Each 7 is masked as 9, of which 200 are
        // kept, followed by the full length of 5000 bytes.
        simulator->call<Id::iReloadPIN>(3, checkInfo.c_str());
        const std::string line = test::readFile(trace);
        QVERIFY2(line.find("checkInfo=\"" + std::string(200, '9') + "…(5000 bytes)\"") !=
                     std::string::npos,
                 line.c_str());
    }

    // Three paths that cannot take a trace. Each reason is the text expected in the single message
    // on the error stream.
    void unwritableTraceIsSaidOnce_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing folder") << "missing"
                                        << "No such file or directory";
        QTest::newRow("directory") << "directory"
                                   << "Is a directory";
        // A FIFO that nobody reads is refused without waiting for a reader.
        QTest::newRow("fifo") << "fifo"
                              << "not a regular file";
    }

    void unwritableTraceIsSaidOnce()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        std::string trace = dir->filePath("trace.log").toStdString();
        if (kind == "missing")
            trace = dir->filePath("no/such/folder/trace.log").toStdString();
        else if (kind == "directory")
            QVERIFY(QDir().mkdir(QString::fromStdString(trace)));
        else
            QVERIFY(::mkfifo(trace.c_str(), 0600) == 0);
        const std::string said = dir->filePath("stderr").toStdString();
        // Keeps a copy of the real error stream, which is put back once the simulator is gone.
        const int saved = ::dup(STDERR_FILENO);
        const int file = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        QVERIFY(saved >= 0 && file >= 0);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
        {
            // The block destroys the simulator while the error stream still leads to the file, so
            // a message written at its end would be counted too.
            auto simulator = start(test::defaultDocument(), {}, trace);
            // A trace that cannot be written does not make the calls fail. Three calls must still
            // give only one message, so the failure has to be remembered between them.
            for (int i = 0; i < 3; ++i)
                QVERIFY(simulator->call<Id::iReadCardBas>(3).ok());
        }
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        const QStringList lines =
            QString::fromStdString(test::readFile(said)).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].contains(QString::fromStdString(trace)), qPrintable(lines[0]));
        QVERIFY2(lines[0].contains(reason), qPrintable(lines[0]));
    }

    // Each step of a chain refuses a null text under the parameter's own
    // name, before it looks for the card (a card type of 0 finds none).
    void chainStepsRefuseANullTextByName_data()
    {
        QTest::addColumn<int>("function");
        QTest::addColumn<QString>("refusal");
        // The column holds the Id as a plain int, which chainStepsRefuseANullTextByName() casts
        // back. The row takes its name from the contract's own function table.
        const auto row = [](Id id, const char *parameter) {
            QTest::newRow(sscard::contract::function(id).name.data())
                << int(id) << QStringLiteral("参数%1为空指针").arg(parameter);
        };
        row(Id::iReadCardBas_HSM_Step1tostep2, "hsm1Data");
        row(Id::iReadCardBas_HSM_Step2, "authenticationData");
        row(Id::iReadCard_HSM_Step1, "checkInfo");
        row(Id::iReadCard_HSM_Step1tostep2, "hsm1Result");
        row(Id::iReadCard_HSM_Step2, "authenticationData");
        row(Id::iWriteCard_HSM_Step1, "checkInfo");
        row(Id::iWriteCard_HSM_Step1tostep2, "hsm1Result");
        row(Id::iWriteCard_HSM_Step2, "authenticationData");
        row(Id::iDoDebit_HSM_Step1, "checkInfo");
        row(Id::iDoDebit_HSM_Step1toStep2, "hsm1Result");
        row(Id::iDoDebit_HSM_Step2, "macData");
        row(Id::iReloadPIN_HSM_Step1, "checkInfo");
        row(Id::iReloadPIN_HSM_Step1tostep2, "hsm1Data");
        row(Id::iReloadPIN_HSM_Step2, "authenticationData");
        row(Id::iReloadPIN_HSM_Step2tostep3, "hsm2Data");
        row(Id::iReloadPIN_HSM_Step3, "commandData");
        row(Id::iUnblockPIN_HSM_Step1, "checkInfo");
        row(Id::iUnblockPIN_HSM_Step1tostep2, "hsm1Data");
        row(Id::iUnblockPIN_HSM_Step2, "authenticationData");
        row(Id::iUnblockPIN_HSM_Step2tostep3, "hsm2Data");
        row(Id::iUnblockPIN_HSM_Step3, "commandData");
    }

    void chainStepsRefuseANullTextByName()
    {
        QFETCH(int, function);
        QFETCH(QString, refusal);
        Simulator simulator{Config{}};
        // This form of call() takes the function at run time. A default CallArguments leaves each
        // text null and the card type 0.
        const Reply reply = simulator.call(static_cast<Id>(function), CallArguments{});
        QCOMPARE(reply.status, int(BadArgument));
        // The status alone would not settle it, as an invalid card type is a BadArgument too. Only
        // the text shows that the null pointer was noticed first.
        QCOMPARE(QString::fromStdString(reply.text), refusal);
    }

    // The second text of a step is refused by its own name too.
    void secondTextIsRefusedByName()
    {
        Simulator simulator{Config{}};
        // The first text is not null, so the refusal must pass over it and name the second.
        const Reply write = simulator.call<Id::iWriteCard_HSM_Step2>("", nullptr);
        QCOMPARE(write.status, int(BadArgument));
        QCOMPARE(QString::fromStdString(write.text), QStringLiteral("参数data为空指针"));
        const Reply read = simulator.call<Id::iReadCard_HSM_Step1>(3, "", nullptr);
        QCOMPARE(read.status, int(BadArgument));
        QCOMPARE(QString::fromStdString(read.text), QStringLiteral("参数fileAddress为空指针"));
    }

    // Follows one handle through its life: refused opens, a good one, use, close, and then the
    // same number refused by each function tried.
    void readerHandles()
    {
        Simulator simulator{Config{}};
        QCOMPARE(simulator.call<Id::ICC_Reader_Open>("COM9").status, int(NoDevice));
        QCOMPARE(simulator.call<Id::ICC_Reader_Open>(nullptr).status, int(BadArgument));
        const Reply opened = simulator.call<Id::ICC_Reader_Open>("AUTO");
        QVERIFY(opened.status > 0);
        QCOMPARE(opened.text, std::string("SSCardSim"));
        QCOMPARE(simulator.call<Id::ICC_Reader_Version>(opened.status).text,
                 std::string("SIM-READER 1.0"));
        QCOMPARE(simulator.call<Id::ICC_Reader_GetDevID>(opened.status).text,
                 std::string("SIM0000000001"));
        QCOMPARE(simulator.call<Id::ICC_Reader_GetDevID>(0).status, int(InvalidHandle));
        QVERIFY(simulator.call<Id::ICC_Reader_Close>(opened.status).ok());
        // The same number was good a moment ago. Closing twice is an error and not a repeated
        // success.
        QCOMPARE(simulator.call<Id::ICC_Reader_Close>(opened.status).status, int(InvalidHandle));
        QCOMPARE(simulator.call<Id::ICC_Reader_Version>(opened.status).status, int(InvalidHandle));
        QCOMPARE(simulator.call<Id::ICC_Reader_GetStatus>(opened.status, 1).status,
                 int(InvalidHandle));
    }

    // Before power-on, -3 means that a card is present without power and -2 that the seat is
    // empty. Seats 1 and 2 are the contact and contactless places, 17 and 18 the PSAM sockets.
    void seats_data()
    {
        QTest::addColumn<QString>("slot");
        QTest::addColumn<int>("seat");
        QTest::addColumn<int>("before"); // status before power-on
        QTest::addColumn<bool>("powers");
        QTest::newRow("card in contact seat") << "contact" << 1 << -3 << true;
        QTest::newRow("contactless seat empty") << "contact" << 2 << -2 << false;
        QTest::newRow("card in contactless seat") << "contactless" << 2 << -3 << true;
        // The PSAM has a seat of its own, so it is present whatever the slot of the main card.
        QTest::newRow("PSAM1") << "contact" << 17 << -3 << true;
        QTest::newRow("PSAM2 empty") << "contact" << 18 << -2 << false;
        QTest::newRow("no such seat") << "contact" << 3 << int(InvalidSeat) << false;
    }

    void seats()
    {
        QFETCH(QString, slot);
        QFETCH(int, seat);
        QFETCH(int, before);
        QFETCH(bool, powers);
        Json document = test::defaultDocument();
        document["slot"] = slot.toStdString();
        auto simulator = start(document);
        const std::int64_t handle = simulator->call<Id::ICC_Reader_Open>("AUTO").status;
        QCOMPARE(simulator->call<Id::ICC_Reader_GetStatus>(handle, seat).status, before);
        const Reply atr = simulator->call<Id::ICC_Reader_PowerOn>(handle, seat);
        // A successful power-on answers the length of the ATR as its status, so a positive number
        // means success.
        QCOMPARE(atr.status > 0, powers);
        if (!powers)
            return;
        QCOMPARE(std::size_t(atr.status), atr.text.size());
        // 0x3B is the first ATR byte of a card that uses the direct convention.
        QCOMPARE(std::uint8_t(atr.text[0]), std::uint8_t(0x3B));
        QCOMPARE(simulator->call<Id::ICC_Reader_GetStatus>(handle, seat).status, 0);
        QVERIFY(simulator->call<Id::ICC_Reader_PowerOff>(handle, seat).ok());
        // Power-off leaves the card in its seat, so the status returns to -3 and not to -2.
        QCOMPARE(simulator->call<Id::ICC_Reader_GetStatus>(handle, seat).status, -3);
    }

    // The status words follow ISO 7816-4. Each row sends its commands to one powered card and
    // judges the last answer, with the earlier commands setting up the state it needs.
    void apdu_data()
    {
        QTest::addColumn<QStringList>("commands");
        QTest::addColumn<QString>("lastWord");
        QTest::addColumn<int>("dataLength"); // of the last response, -1: any
        QTest::newRow("select application") << QStringList{"00A404000453535345"} << "9000" << 0;
        QTest::newRow("select EF06") << QStringList{"00A4000002EF06"} << "9000" << 0;
        QTest::newRow("select unknown") << QStringList{"00A4000002EF09"} << "6A82" << 0;
        // No file was selected before, so there is nothing to read from.
        QTest::newRow("read without file") << QStringList{"00B0000010"} << "6986" << 0;
        QTest::newRow("read EF06 start")
            << QStringList{"00A4000002EF06", "00B0000004"} << "9000" << 4;
        // The two parameter bytes 01 00 give the offset 256, which lies beyond the 53 bytes of
        // this file.
        QTest::newRow("read past end")
            << QStringList{"00A4000002EF06", "00B0010000"} << "6B00" << 0;
        // A length byte of 00 asks for up to 256 bytes. The file has 53, so these come back with
        // 6282, which says that the end was reached early.
        QTest::newRow("read to the end")
            << QStringList{"00A4000002EF06", "00B0000000"} << "6282" << 53;
        QTest::newRow("challenge 8") << QStringList{"0084000008"} << "9000" << 8;
        QTest::newRow("challenge 3") << QStringList{"0084000003"} << "6700" << 0;
        QTest::newRow("verify right") << QStringList{"0020000003123456"} << "9000" << 0;
        // The last digit of 63C2 is the number of tries left, 2 of 3.
        QTest::newRow("verify wrong") << QStringList{"0020000003654321"} << "63C2" << 0;
        // The third wrong PIN answers 6983, blocked, and not a 63C0 with zero tries.
        QTest::newRow("verify three wrong")
            << QStringList{"0020000003654321", "0020000003654321", "0020000003654321"} << "6983"
            << 0;
        // A VERIFY without data is a question and uses up no try, so all three are still there.
        QTest::newRow("tries left") << QStringList{"00200000"} << "63C3" << 0;
        QTest::newRow("unknown instruction") << QStringList{"00CA000000"} << "6D00" << 0;
        QTest::newRow("unknown class") << QStringList{"A0A4000002EF06"} << "6E00" << 0;
        QTest::newRow("too short") << QStringList{"00A4"} << "6700" << 0;
        // The length byte promises five bytes of data, but only two follow.
        QTest::newRow("Lc past data") << QStringList{"00A4000005EF06"} << "6700" << 0;
    }

    void apdu()
    {
        QFETCH(QStringList, commands);
        QFETCH(QString, lastWord);
        QFETCH(int, dataLength);
        Simulator simulator{Config{}};
        const std::int64_t handle = simulator.call<Id::ICC_Reader_Open>("AUTO").status;
        QVERIFY(simulator.call<Id::ICC_Reader_PowerOn>(handle, 1).status > 0);
        Reply reply;
        for (const QString &command : commands) {
            const Bytes bytes = fromHex(command.toStdString()).value();
            reply = simulator.call<Id::ICC_Reader_Application>(
                handle, 1, std::int64_t(bytes.size()), bytes.data());
            // The status counts the whole response, the two bytes of the status word included.
            QCOMPARE(std::size_t(reply.status), reply.text.size());
        }
        const std::string hex = toHex(Bytes(reply.text.begin(), reply.text.end()));
        // The status word is the last two bytes, so it is the last four hex digits.
        QCOMPARE(QString::fromStdString(hex.substr(hex.size() - 4)), lastWord);
        if (dataLength >= 0)
            QCOMPARE(int(reply.text.size()) - 2, dataLength);
    }

    void apduNeedsAPoweredCard()
    {
        Simulator simulator{Config{}};
        const std::int64_t handle = simulator.call<Id::ICC_Reader_Open>("AUTO").status;
        const unsigned char command[] = {0x00, 0x84, 0x00, 0x00, 0x08};
        // The card is in seat 1 but has no power yet, while seat 2 in the next check has no card
        // at all. The two cases have different statuses.
        QCOMPARE(simulator.call<Id::ICC_Reader_Application>(handle, 1, 5, command).status,
                 int(NotPowered));
        QCOMPARE(simulator.call<Id::ICC_Reader_Application>(handle, 2, 5, command).status,
                 int(NoCard));
        // The card is still without power, so BadArgument shows that the length is checked before
        // the state of the card.
        QCOMPARE(simulator.call<Id::ICC_Reader_Application>(handle, 1, -1, command).status,
                 int(BadArgument));
        QCOMPARE(simulator.call<Id::ICC_Reader_Application>(handle, 1, 5, nullptr).status,
                 int(BadArgument));
    }

    void apduVerifyCountsLikeTheDirectVerify()
    {
        Json document = test::defaultDocument();
        document["pinPad"] = {"000000"};
        auto simulator = start(document);
        QCOMPARE(simulator->call<Id::iVerifyPIN>(3).status, int(PinWrong));
        const std::int64_t handle = simulator->call<Id::ICC_Reader_Open>("AUTO").status;
        simulator->call<Id::ICC_Reader_PowerOn>(handle, 1);
        const unsigned char query[] = {0x00, 0x20, 0x00, 0x00};
        // The wrong PIN was entered through iVerifyPIN, yet the card's own answer is 63C2, so both
        // ways share one counter. The query has only the four header bytes and costs no try
        // itself.
        QCOMPARE(simulator->call<Id::ICC_Reader_Application>(handle, 1, 4, query).text,
                 std::string("\x63\xC2", 2));
    }
};

// Runs the slots with a QCoreApplication, so no display is needed. The moc file must be included
// after the class, because a Q_OBJECT class defined in a .cpp file has its meta-object code there.
QTEST_GUILESS_MAIN(SimulatorTest)
#include "tst_simulator.moc"
