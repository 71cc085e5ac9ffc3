// The step-by-step chains: each succeeds end to end and does what its direct
// form does; a field edited between steps, a stale challenge or a step out of
// order fails at the next card step with its own message.
#include "simulator.h"
#include "testimage.h"

#include <QtTest>

#include <functional>
#include <memory>

using namespace sim;
using sscard::contract::Id;

namespace {

using Step = std::function<Reply(Simulator &, const std::string &)>;

// Card steps stand at even indices and the encryption machine's at odd ones: index 2 is card step
// 2 and index 4 card step 3. The basic, read, write and debit chains have three entries, reload
// and unblock five. The tests compute with this order, so a new chain has to keep it.
struct ChainSteps
{
    std::vector<Step> steps; // card step 1 first; its input is ignored
};

// Builds the list for one chain, with fixed arguments for the card, so that a test needs to pass
// on only the previous step's output. A name that matches none of the conditions gives the unblock
// chain, so a misspelt one is not noticed here.
ChainSteps chainNamed(const QString &name)
{
    // The lambdas copy this pointer, not the text. That holds after the return because the text is
    // a constant that lives as long as the program.
    const char *check = test::kCheckInfo;
    if (name == "basic")
        return {{[](Simulator &s, const std::string &) {
                     return s.call<Id::iReadCardBas_HSM_Step1>(3);
                 },
                 [](Simulator &s, const std::string &in) {
                     return s.call<Id::iReadCardBas_HSM_Step1tostep2>(in.c_str());
                 },
                 [](Simulator &s, const std::string &in) {
                     return s.call<Id::iReadCardBas_HSM_Step2>(in.c_str());
                 }}};
    if (name == "read")
        return {{[check](Simulator &s, const std::string &) {
                     return s.call<Id::iReadCard_HSM_Step1>(3, check, test::kAddress);
                 },
                 [](Simulator &s, const std::string &in) {
                     return s.call<Id::iReadCard_HSM_Step1tostep2>(in.c_str());
                 },
                 [](Simulator &s, const std::string &in) {
                     return s.call<Id::iReadCard_HSM_Step2>(in.c_str());
                 }}};
    if (name == "write")
        return {{[check](Simulator &s, const std::string &) {
                     // Step 1 names only the item, here 09; the value to write comes with step 2,
                     // beside the authentication.
                     return s.call<Id::iWriteCard_HSM_Step1>(3, check, "SSSEEF06|09|$");
                 },
                 [](Simulator &s, const std::string &in) {
                     return s.call<Id::iWriteCard_HSM_Step1tostep2>(in.c_str());
                 },
                 [](Simulator &s, const std::string &in) {
                     return s.call<Id::iWriteCard_HSM_Step2>(in.c_str(), "SSSEEF06|Changed|$");
                 }}};
    if (name == "debit")
        return {{[check](Simulator &s, const std::string &) {
                     // The amounts are given with one decimal, "142.1"; the record read back later
                     // shows "142.10".
                     return s.call<Id::iDoDebit_HSM_Step1>(3, check, "142.1|142.1|20161122141314|");
                 },
                 [](Simulator &s, const std::string &in) {
                     return s.call<Id::iDoDebit_HSM_Step1toStep2>(in.c_str());
                 },
                 [](Simulator &s, const std::string &in) {
                     return s.call<Id::iDoDebit_HSM_Step2>(in.c_str());
                 }}};
    if (name == "reload")
        return {{[check](Simulator &s, const std::string &) {
                     return s.call<Id::iReloadPIN_HSM_Step1>(3, check);
                 },
                 [](Simulator &s, const std::string &in) {
                     return s.call<Id::iReloadPIN_HSM_Step1tostep2>(in.c_str());
                 },
                 [](Simulator &s, const std::string &in) {
                     return s.call<Id::iReloadPIN_HSM_Step2>(in.c_str());
                 },
                 [](Simulator &s, const std::string &in) {
                     return s.call<Id::iReloadPIN_HSM_Step2tostep3>(in.c_str());
                 },
                 [](Simulator &s, const std::string &in) {
                     return s.call<Id::iReloadPIN_HSM_Step3>(in.c_str());
                 }}};
    // The remaining case, "unblock".
    return {{[check](Simulator &s, const std::string &) {
                 return s.call<Id::iUnblockPIN_HSM_Step1>(3, check);
             },
             [](Simulator &s, const std::string &in) {
                 return s.call<Id::iUnblockPIN_HSM_Step1tostep2>(in.c_str());
             },
             [](Simulator &s, const std::string &in) {
                 return s.call<Id::iUnblockPIN_HSM_Step2>(in.c_str());
             },
             [](Simulator &s, const std::string &in) {
                 return s.call<Id::iUnblockPIN_HSM_Step2tostep3>(in.c_str());
             },
             [](Simulator &s, const std::string &in) {
                 return s.call<Id::iUnblockPIN_HSM_Step3>(in.c_str());
             }}};
}

// Runs steps [0, count) and answers the last output; fails the test on a failure.
std::string runSteps(Simulator &simulator, const ChainSteps &chain, std::size_t count)
{
    // Starts empty, as step 1 ignores its input; from then on each output is the next step's
    // input. A count of 0 runs nothing and answers an empty string.
    std::string data;
    for (std::size_t i = 0; i < count; ++i) {
        const Reply reply = chain.steps[i](simulator, data);
        if (!reply.ok()) {
            // qFail() records the failure but does not leave the calling test function, which goes
            // on with the empty string returned below.
            QTest::qFail(("step " + std::to_string(i) + ": " + reply.text).c_str(), __FILE__,
                         __LINE__);
            return {};
        }
        data = reply.text;
    }
    return data;
}

// Changes one hexadecimal digit; position counts from the end when negative.
std::string editDigit(std::string text, int position)
{
    // Position 0 is the first character and -1 the last: in a text of 32 characters, -1 gives
    // index 31. The position must lie within the text, as it is not checked.
    const std::size_t at =
        position >= 0 ? std::size_t(position) : text.size() - std::size_t(-position);
    // Turns "0" into "1" and anything else into "0", so the text really changes and still is valid
    // hexadecimal. The edit then has to be found by its content and not by its form.
    text[at] = text[at] == '0' ? '1' : '0';
    return text;
}

} // namespace

// Drives whole simulators through their calls. A test either uses the default one from init() or
// replaces it by startWith() before its first call; challenges and chains in progress belong to
// one simulator and are lost with it.
class ChainsTest : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    std::unique_ptr<Simulator> simulator;

    // Writes the document as a card image and starts a new simulator on it. The image keeps the
    // same file name, so a second call within a test overwrites the first.
    void startWith(const Json &document)
    {
        simulator = std::make_unique<Simulator>(Config{test::writeImage(dir, document), {}, {}});
    }

private slots:
    // Also runs before each data row, so no row sees a chain or a challenge left by the one
    // before.
    void init() { simulator = std::make_unique<Simulator>(Config{}); }

    void basicInfoChainAnswersTheBasicInformation()
    {
        // Two steps, so that the result is what the machine answers and card step 2 has yet to
        // take.
        const std::string authentication = runSteps(*simulator, chainNamed("basic"), 2);
        // Internal and external part, each 16 digits of code and 16 of challenge.
        const std::vector<std::string> parts = splitFields(authentication);
        QCOMPARE(parts.size(), std::size_t(2));
        QCOMPARE(parts[0].size(), std::size_t(32));
        QCOMPARE(parts[1].size(), std::size_t(32));
        QCOMPARE(simulator->call<Id::iReadCardBas_HSM_Step2>(authentication.c_str()).text,
                 simulator->call<Id::iReadCardBas>(3).text);
    }

    void readChainAnswersTheItems()
    {
        const std::string authentication = runSteps(*simulator, chainNamed("read"), 2);
        // One part only, unlike the basic chain's two: 16 digits of code and 16 of challenge.
        QCOMPARE(authentication.size(), std::size_t(32));
        const Reply reply = simulator->call<Id::iReadCard_HSM_Step2>(authentication.c_str());
        QCOMPARE(reply.text, std::string("110105197703152398|Mirovel|2|1|332100|20151213|"));
    }

    void writeChainWritesTheItem()
    {
        QCOMPARE(runSteps(*simulator, chainNamed("write"), 3), std::string("SSSEEF06|09|"));
        QCOMPARE(simulator->call<Id::iReadCard>(3, 2, test::kCheckInfo, "SSSEEF06|09|$").text,
                 std::string("Changed|"));
        // The item written through the chain must show in the basic information too, as with a
        // direct write.
        QCOMPARE(splitFields(simulator->call<Id::iReadCardBas>(3).text)[4], std::string("Changed"));
    }

    void debitChainRecordsTheDebit()
    {
        const std::string hsm1 = runSteps(*simulator, chainNamed("debit"), 1);
        // The five fields are challenge, record number, two amounts and time. The number is
        // already the one the debit will get, as the code over the data covers it.
        QCOMPARE(splitFields(hsm1).size(), std::size_t(5));
        QCOMPARE(splitFields(hsm1)[1], std::string("00000001"));
        QCOMPARE(simulator->call<Id::iDoDebit_HSM_Step1toStep2>(hsm1.c_str()).text.size(),
                 std::size_t(32));
        // Starts again from step 1. The chain begun above was never finished, so it has used up no
        // number and the record is still 00000001.
        QCOMPARE(runSteps(*simulator, chainNamed("debit"), 3), std::string("00000001|"));
        QCOMPARE(simulator->call<Id::iReadDebitRecord>(3).text,
                 std::string("00000001|20161122141314|142.10|142.10|"));
    }

    void reloadChainSetsTheResetPin()
    {
        Json document = test::defaultDocument();
        // The card's PIN differs from what the pad enters, so the first verification fails; the
        // reset value is what the pad enters, so the last one succeeds only if the chain has
        // really set it.
        document["pin"]["value"] = "111111";
        document["pin"]["resetValue"] = "123456";
        startWith(document);
        QCOMPARE(simulator->call<Id::iVerifyPIN>(3).status, int(PinWrong));
        // Stops before the last card step to look at the reset command: 50 digits with the default
        // card's algorithm. The next line runs the whole chain afresh.
        QCOMPARE(runSteps(*simulator, chainNamed("reload"), 4).size(), std::size_t(50));
        QCOMPARE(runSteps(*simulator, chainNamed("reload"), 5), std::string("PIN已重置"));
        QVERIFY(simulator->call<Id::iVerifyPIN>(3).ok());
    }

    void unblockChainFreesABlockedPin()
    {
        Json document = test::defaultDocument();
        // The pad's entries in order. Three wrong ones block the PIN, and the fourth verification
        // is refused because of the block; the right entry helps only after the chain has run.
        document["pinPad"] = {"000000", "000000", "000000", "123456"};
        startWith(document);
        QCOMPARE(simulator->call<Id::iVerifyPIN>(3).status, int(PinWrong));
        QCOMPARE(simulator->call<Id::iVerifyPIN>(3).status, int(PinWrong));
        QCOMPARE(simulator->call<Id::iVerifyPIN>(3).status, int(PinBlocked));
        QCOMPARE(simulator->call<Id::iVerifyPIN>(3).status, int(PinBlocked));
        // The unblock command has 18 digits against the reload command's 50, as no new PIN travels
        // in it.
        QCOMPARE(runSteps(*simulator, chainNamed("unblock"), 4).size(), std::size_t(18));
        QCOMPARE(runSteps(*simulator, chainNamed("unblock"), 5), std::string("PIN已解锁"));
        QVERIFY(simulator->call<Id::iVerifyPIN>(3).ok());
    }

    void tdesCardGivesTheShortResetCommand()
    {
        Json document = test::defaultDocument();
        document["algorithm"] = "3DES";
        startWith(document);
        // With 3DES the reset command is 16 digits shorter than the default card's: 34 instead of
        // 50.
        QCOMPARE(runSteps(*simulator, chainNamed("reload"), 4).size(), std::size_t(34));
        QCOMPARE(runSteps(*simulator, chainNamed("reload"), 5), std::string("PIN已重置"));
        QCOMPARE(runSteps(*simulator, chainNamed("debit"), 3), std::string("00000001|"));
    }

    void editedField_data()
    {
        QTest::addColumn<QString>("chain");
        QTest::addColumn<int>("edited");   // index of the step whose output is edited
        QTest::addColumn<int>("position"); // digit changed, from the end when negative
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        const int mismatch = ChallengeMismatch;
        const int auth = AuthFailed;
        const QString changed = "随机数与卡片发出的不符";
        // The machine computes its answer over whatever challenge it is given, so an edited one
        // passes there and is noticed at card step 2.
        QTest::newRow("basic: HSM1 data") << "basic" << 0 << 3 << mismatch << changed;
        QTest::newRow("basic: internal code") << "basic" << 1 << 0 << auth << "内部认证失败";
        // The first part fills indices 0 to 31 and the separator is 32, so 33 is the first digit
        // of the second part's code.
        QTest::newRow("basic: external code") << "basic" << 1 << 33 << auth << "外部认证失败";
        QTest::newRow("basic: card challenge") << "basic" << 1 << -2 << mismatch << changed;
        QTest::newRow("read: HSM1 result") << "read" << 0 << 0 << mismatch << changed;
        QTest::newRow("read: code") << "read" << 1 << 5 << auth << "外部认证失败";
        QTest::newRow("read: challenge") << "read" << 1 << -1 << mismatch << changed;
        QTest::newRow("write: code") << "write" << 1 << 0 << auth << "外部认证失败";
        QTest::newRow("write: challenge") << "write" << 1 << -1 << mismatch << changed;
        // Counted from the end: the closing separator is -1, the time's fourteen digits are -2 to
        // -15, the separator before them is -16, and -17 is the last digit of the amount.
        QTest::newRow("debit: amount") << "debit" << 0 << -17 << auth << "MAC校验失败";
        // The challenge takes indices 0 to 15 and the separator 16, so the number stands at 17 to
        // 24; editing 24 makes 00000001 into 00000000.
        QTest::newRow("debit: number") << "debit" << 0 << 24 << auth << "MAC校验失败";
        QTest::newRow("debit: challenge") << "debit" << 0 << 1 << mismatch << changed;
        QTest::newRow("debit: MAC") << "debit" << 1 << 2 << auth << "MAC校验失败";
        QTest::newRow("reload: PUK code") << "reload" << 1 << 0 << auth << "PUK认证失败";
        // Index 2 is the output of card step 2. It goes through the machine once more and fails at
        // card step 3, not where it was edited.
        QTest::newRow("reload: HSM2 data") << "reload" << 2 << 0 << auth << "MAC校验失败";
        QTest::newRow("reload: PIN data") << "reload" << 3 << 12 << auth << "MAC校验失败";
        QTest::newRow("reload: MAC") << "reload" << 3 << -1 << auth << "MAC校验失败";
        // A wrong header is reported as a format error and not as a failed MAC, so it is looked at
        // before the MAC decides.
        QTest::newRow("reload: header") << "reload" << 3 << 1 << int(FormatError) << "命令头错误";
        QTest::newRow("unblock: HSM1 data") << "unblock" << 0 << 4 << mismatch << changed;
        QTest::newRow("unblock: HSM2 data") << "unblock" << 2 << 15 << auth << "MAC校验失败";
        QTest::newRow("unblock: MAC") << "unblock" << 3 << -3 << auth << "MAC校验失败";
    }

    void editedField()
    {
        QFETCH(QString, chain);
        QFETCH(int, edited);
        QFETCH(int, position);
        QFETCH(int, status);
        QFETCH(QString, message);
        const ChainSteps steps = chainNamed(chain);
        // The count is one more than the index, so that the last output is that of the edited
        // step.
        const std::string output = runSteps(*simulator, steps, std::size_t(edited) + 1);
        std::string data = editDigit(output, position);
        // Run on to the next card step with the edited field.
        std::size_t next = std::size_t(edited) + 1;
        // Odd indices are the machine's steps, which must accept the edited data. Edited at 0, the
        // loop runs step 1 and stops at 2; edited at 1, next is already 2 and the loop does
        // nothing.
        for (; next % 2 == 1; ++next) {
            const Reply hsm = steps.steps[next](*simulator, data);
            QVERIFY2(hsm.ok(), hsm.text.c_str());
            data = hsm.text;
        }
        const Reply reply = steps.steps[next](*simulator, data);
        QCOMPARE(reply.status, status);
        QVERIFY2(QString::fromStdString(reply.text).startsWith(message), reply.text.c_str());
    }

    void editedDataDoesNotChangeTheCard()
    {
        const ChainSteps steps = chainNamed("debit");
        const std::string mac = runSteps(*simulator, steps, 2);
        QVERIFY(!simulator->call<Id::iDoDebit_HSM_Step2>(editDigit(mac, 0).c_str()).ok());
        // An empty answer means no record at all: the refused step must not have recorded the
        // debit.
        QCOMPARE(simulator->call<Id::iReadDebitRecord>(3).text, std::string());
    }

    void staleChallenge_data()
    {
        QTest::addColumn<QString>("chain");
        QTest::addColumn<int>("step"); // the card step fed with an earlier run's data
        QTest::newRow("basic") << "basic" << 2;
        QTest::newRow("read") << "read" << 2;
        QTest::newRow("write") << "write" << 2;
        QTest::newRow("debit") << "debit" << 2;
        QTest::newRow("reload") << "reload" << 2;
        QTest::newRow("unblock") << "unblock" << 2;
    }

    void staleChallenge()
    {
        QFETCH(QString, chain);
        QFETCH(int, step);
        const ChainSteps steps = chainNamed(chain);
        // Unchanged, correct data for the card step under test; only the second step 1 below makes
        // it out of date.
        const std::string old = runSteps(*simulator, steps, std::size_t(step));
        // Step 1 draws a new challenge, which replaces the one the old data was made for. The card
        // must call that stale, a status apart from the mismatch that an edited challenge gives.
        runSteps(*simulator, steps, 1);
        const Reply reply = steps.steps[std::size_t(step)](*simulator, old);
        QCOMPARE(reply.status, int(StaleChallenge));
        QVERIFY2(QString::fromStdString(reply.text).startsWith("随机数已失效"), reply.text.c_str());
    }

    void replayAfterSuccessIsStale()
    {
        const ChainSteps steps = chainNamed("debit");
        const std::string mac = runSteps(*simulator, steps, 2);
        QVERIFY(simulator->call<Id::iDoDebit_HSM_Step2>(mac.c_str()).ok());
        // The same data again: success has used up the challenge, so a repeated call cannot debit
        // twice. The four fields below are the one record.
        QCOMPARE(simulator->call<Id::iDoDebit_HSM_Step2>(mac.c_str()).status, int(StaleChallenge));
        QCOMPARE(splitFields(simulator->call<Id::iReadDebitRecord>(3).text).size(), std::size_t(4));
    }

    void stepOutOfOrder_data()
    {
        QTest::addColumn<QString>("chain");
        QTest::addColumn<int>("before"); // steps run first
        QTest::addColumn<int>("step");
        QTest::addColumn<QString>("message");
        QTest::newRow("basic step 2 first")
            << "basic" << 0 << 2 << "步骤顺序错误: 没有进行中的第1步";
        QTest::newRow("write step 2 first")
            << "write" << 0 << 2 << "步骤顺序错误: 没有进行中的第1步";
        QTest::newRow("reload step 3 first")
            << "reload" << 0 << 4 << "步骤顺序错误: 没有进行中的第1步";
        // Two entries run are card step 1 and the machine's answer to it; index 4 is card step 3,
        // so step 2 is the one missing.
        QTest::newRow("reload step 3 after 1") << "reload" << 2 << 4 << "步骤顺序错误: 应执行第2步";
        QTest::newRow("unblock step 3 after 1")
            << "unblock" << 2 << 4 << "步骤顺序错误: 应执行第2步";
        // Three entries run include card step 2; calling it again must not repeat it, as step 3 is
        // due.
        QTest::newRow("unblock step 2 twice") << "unblock" << 3 << 2 << "步骤顺序错误: 应执行第3步";
    }

    void stepOutOfOrder()
    {
        QFETCH(QString, chain);
        QFETCH(int, before);
        QFETCH(int, step);
        QFETCH(QString, message);
        const ChainSteps steps = chainNamed(chain);
        // Well-formed data of the right shape, from a chain run on another card.
        Simulator other{Config{}};
        const std::string data = runSteps(other, steps, std::size_t(step));
        runSteps(*simulator, steps, std::size_t(before));
        const Reply reply = steps.steps[std::size_t(step)](*simulator, data);
        QCOMPARE(reply.status, int(StepOrder));
        QVERIFY2(QString::fromStdString(reply.text).startsWith(message), reply.text.c_str());
    }

    void hsmWithOtherKeysIsRefusedByTheCard()
    {
        Json document = test::defaultDocument();
        // Replaces only the machine's key for reading; the card keeps its own. The machine still
        // answers without complaint, and the difference comes out at card step 2.
        document["hsm"]["keys"]["read"] = "00112233445566778899AABBCCDDEEFF";
        startWith(document);
        const std::string authentication = runSteps(*simulator, chainNamed("read"), 2);
        const Reply reply = simulator->call<Id::iReadCard_HSM_Step2>(authentication.c_str());
        QCOMPARE(reply.status, int(AuthFailed));
        // The keys it does not override are the card's.
        QCOMPARE(runSteps(*simulator, chainNamed("write"), 3), std::string("SSSEEF06|09|"));
    }

    void step1RefusesWhatTheDirectFormRefuses_data()
    {
        QTest::addColumn<QByteArray>("checkInfo");
        QTest::addColumn<QByteArray>("address");
        QTest::addColumn<int>("status");
        // Well formed but of another card, so this is a mismatch and not a format error.
        QTest::newRow("check info")
            << QByteArray("A|B|") << QByteArray(test::kAddress) << int(CheckInfoMismatch);
        QTest::newRow("unknown file")
            << QByteArray(test::kCheckInfo) << QByteArray("SSSEEF09|01|$") << int(FileError);
        QTest::newRow("missing dollar")
            << QByteArray(test::kCheckInfo) << QByteArray("SSSEEF06|08|") << int(FormatError);
    }

    void step1RefusesWhatTheDirectFormRefuses()
    {
        QFETCH(QByteArray, checkInfo);
        QFETCH(QByteArray, address);
        QFETCH(int, status);
        // The same input goes to step 1 of reading, step 1 of writing and the direct read, and the
        // three must refuse it with the same status, before a challenge is of any use to the
        // caller.
        QCOMPARE(
            simulator->call<Id::iReadCard_HSM_Step1>(3, checkInfo.constData(), address.constData())
                .status,
            status);
        QCOMPARE(
            simulator->call<Id::iWriteCard_HSM_Step1>(3, checkInfo.constData(), address.constData())
                .status,
            status);
        QCOMPARE(
            simulator->call<Id::iReadCard>(3, 2, checkInfo.constData(), address.constData()).status,
            status);
    }

    void writeStep2DataErrorKeepsTheChallenge()
    {
        const std::string authentication = runSteps(*simulator, chainNamed("write"), 2);
        // Two values for the single item named in step 1. The data is refused without using up the
        // challenge, so the same authentication works with corrected data.
        const Reply wrong =
            simulator->call<Id::iWriteCard_HSM_Step2>(authentication.c_str(), "SSSEEF06|a|b|$");
        QCOMPARE(wrong.status, int(FormatError));
        QVERIFY(
            simulator->call<Id::iWriteCard_HSM_Step2>(authentication.c_str(), "SSSEEF06|Fixed|$")
                .ok());
    }

    void hsmRefusesMalformedInput_data()
    {
        QTest::addColumn<QString>("chain");
        QTest::addColumn<int>("step");
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("basic empty") << "basic" << 1 << QByteArray("");
        // Fifteen digits where sixteen are needed; the next row has the length right but a "G" in
        // it.
        QTest::newRow("read short") << "read" << 1 << QByteArray("0123456789ABCDE");
        QTest::newRow("write not hex") << "write" << 1 << QByteArray("0123456789ABCDEG");
        QTest::newRow("debit fields") << "debit" << 1 << QByteArray("0123456789ABCDEF|1|");
        // The five fields are there, but the number is "1" and not the eight digits that step 1
        // gives.
        QTest::newRow("debit number")
            << "debit" << 1 << QByteArray("0123456789ABCDEF|1|1.00|1.00|20161122141314|");
        // What a caller passes on who does not look at the status: the message of a failed step in
        // place of its data.
        QTest::newRow("reload failure text")
            << "reload" << 3 << QByteArray("PIN重置2失败.status:[-18],msg:[x]");
    }

    void hsmRefusesMalformedInput()
    {
        QFETCH(QString, chain);
        QFETCH(int, step);
        QFETCH(QByteArray, input);
        // Called on a fresh simulator with no step before it: the machine judges its input by form
        // alone, so the answer is a format error and not a wrong order.
        const Reply reply =
            chainNamed(chain).steps[std::size_t(step)](*simulator, input.toStdString());
        QCOMPARE(reply.status, int(FormatError));
        QVERIFY2(QString::fromStdString(reply.text).startsWith("加密机输入格式错误"),
                 reply.text.c_str());
    }
};

QTEST_GUILESS_MAIN(ChainsTest)
#include "tst_chains.moc"
