// The C entry points of libSSCardDriver.so: whatever a caller passes, the
// driver answers within the documented buffer sizes and never crashes.
#include "SSCardDriver.h"
#include "simulator/simulatorenvironment.h"

#include "testimage.h"

#include <QtTest>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

namespace {

// An overrun is noticed if it changes one of the 64 bytes behind the documented size; a write
// landing further on is not looked for.
constexpr std::size_t kGuard = 64;
// Not zero, so that a lone terminating NUL written one byte too far shows as well.
constexpr char kCanary = '\x5A';

// A buffer with a guard zone behind the size the interface documents.
struct Guarded
{
    // The whole vector is first filled with the canary, then the documented part is cleared. The
    // buffer thus starts as an empty string, and terminated() also holds for one the driver never
    // wrote to. Inside the constructor, size is the parameter, not the member.
    explicit Guarded(std::size_t size)
        : size(size)
        , bytes(size + kGuard, kCanary)
    {
        std::memset(bytes.data(), 0, size);
    }
    char *data() { return bytes.data(); }
    // For the entry points that answer in unsigned bytes, such as the answer to power-on.
    unsigned char *udata() { return reinterpret_cast<unsigned char *>(bytes.data()); }
    bool guardIntact() const
    {
        for (std::size_t i = size; i < bytes.size(); ++i)
            if (bytes[i] != kCanary)
                return false;
        return true;
    }
    // Looks only inside the documented size; a NUL in the guard zone does not count.
    bool terminated() const { return std::memchr(bytes.data(), '\0', size) != nullptr; }
    // strnlen stops at the documented size, so even an unterminated answer is read within it.
    std::string text() const { return std::string(bytes.data(), strnlen(bytes.data(), size)); }

    std::size_t size;
    std::vector<char> bytes;
};

using TextCall = int (*)(const char *, char *);

} // namespace

// The slots run one after another in one process, with the driver loaded in that same process.
// What a test needs of the card or the faults it gives through environment variables, which the
// driver looks at before a call; init() puts them back before each test function and each row.
class InterfaceTest : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Never set back, so no two images of a run share a path: the first is card1.json, the next
    // card2.json.
    int images = 0;

    // Each call gives a fresh card: a new path in SSCARD_SIM_CARD.
    void useImage(const sim::Json &document)
    {
        const std::string path =
            test::writeImage(dir, document, ("card" + std::to_string(++images) + ".json").c_str());
        qputenv(sim::kCardVariable, QByteArray::fromStdString(path));
    }

private slots:
    // A test that fails returns at once and may leave its variables behind, so they are put right
    // here, before the next one, and not at a test's end.
    void init()
    {
        qunsetenv(sim::kFaultsVariable);
        useImage(test::defaultDocument());
    }

    void environmentNamesTheCard()
    {
        sim::Json document = test::defaultDocument();
        // The bars in the text searched for below make it match the whole item and not a part of a
        // longer one.
        document["files"]["SSSEEF05"]["07"]["value"] = "A1234567X";
        useImage(document);
        char out[SSCARD_OUT_SIZE] = {};
        QCOMPARE(iReadCardBas(1, out), 0);
        QVERIFY(std::string(out).find("|A1234567X|") != std::string::npos);
        // The path names a file that was never written, so the call must fail with a message
        // instead of answering from the card read before.
        qputenv(sim::kCardVariable,
                QByteArray::fromStdString(dir.filePath("nothing.json").toStdString()));
        QCOMPARE(iReadCardBas(1, out), int(sim::ImageError));
        QVERIFY(std::string(out).find("无法打开卡片映像") != std::string::npos);
        // With no variable at all the compiled-in card answers, and its own number is back.
        qunsetenv(sim::kCardVariable);
        QCOMPARE(iReadCardBas(1, out), 0);
        QVERIFY(std::string(out).find("|31570864X|") != std::string::npos);
    }

    void changedEnvironmentGivesAFreshCard()
    {
        char out[SSCARD_OUT_SIZE] = {};
        // The debit leaves a record on the card, which the next call must find. The new image has
        // the same contents under another path, so an empty list afterwards shows that the record
        // went with the old card.
        QCOMPARE(iDoDebit(3, test::kCheckInfo, "1|1|20161122141314|", out), 0);
        QCOMPARE(iReadDebitRecord(3, out), 0);
        QVERIFY(std::strlen(out) > 0);
        useImage(test::defaultDocument());
        QCOMPARE(iReadDebitRecord(3, out), 0);
        QCOMPARE(out, "");
    }

    // The environment is looked at, not read, before each call: each way a
    // variable changes must still be seen, an entry added at the end of the
    // environment where another was just removed included.
    void everyChangeOfTheEnvironmentIsSeen_data()
    {
        // An empty name stands for a variable that is not set; "failing" and "passing" name the
        // rule files that the slot writes.
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<bool>("otherLeavesBetween");
        QTest::addColumn<int>("statusBefore");
        QTest::addColumn<int>("statusAfter");
        QTest::newRow("set") << QByteArray() << QByteArray("failing") << false << 0 << -90;
        QTest::newRow("unset") << QByteArray("failing") << QByteArray() << false << -90 << 0;
        QTest::newRow("set anew") << QByteArray("passing") << QByteArray("failing") << false << 0
                                  << -90;
        // One entry leaves the environment and one joins it between the two calls, so their number
        // is the same before and after. A look that only counted entries would miss the change.
        QTest::newRow("set as another is unset")
            << QByteArray() << QByteArray("failing") << true << 0 << -90;
    }

    void everyChangeOfTheEnvironmentIsSeen()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        QFETCH(bool, otherLeavesBetween);
        QFETCH(int, statusBefore);
        QFETCH(int, statusAfter);
        // The stream is a temporary, closed at the end of its statement, so the rules are on disk
        // before the variable names them. The failing rule gives no status of its own, and the
        // table expects -90 for it; the passing file is an empty list.
        const auto rules = [&](const QByteArray &name) {
            if (name.isEmpty())
                return;
            const std::string path = dir.filePath(name + ".json").toStdString();
            std::ofstream(path) << (name == "failing" ? R"([{"function": "iReadCardBas"}])" : "[]");
            qputenv("SSCARD_SIM_FAULTS", QByteArray::fromStdString(path));
        };
        // Set before the first call, so that in the last row its removal falls between the two
        // calls.
        qputenv("SSCARD_SIM_TEST_OTHER", "1");
        rules(before);
        char out[SSCARD_OUT_SIZE] = {};
        QCOMPARE(iReadCardBas(1, out), statusBefore);
        if (otherLeavesBetween)
            qunsetenv("SSCARD_SIM_TEST_OTHER");
        if (after.isEmpty())
            qunsetenv("SSCARD_SIM_FAULTS");
        rules(after);
        QCOMPARE(iReadCardBas(1, out), statusAfter);
        qunsetenv("SSCARD_SIM_TEST_OTHER");
    }

    void nullPointersAreRefused()
    {
        Guarded out(SSCARD_OUT_SIZE);
        // The message must say which argument was null, not only that one was.
        QCOMPARE(iReadCard(3, 1, nullptr, test::kAddress, out.data()), int(sim::BadArgument));
        QVERIFY(out.text().find("checkInfo") != std::string::npos);
        QCOMPARE(iWriteCard(3, test::kCheckInfo, test::kAddress, nullptr, out.data()),
                 int(sim::BadArgument));
        QCOMPARE(iWriteCard_HSM_Step2(nullptr, nullptr, out.data()), int(sim::BadArgument));
        QCOMPARE(iDoDebit_HSM_Step1toStep2(nullptr, out.data()), int(sim::BadArgument));
        QVERIFY(out.guardIntact());
        // A null output buffer is not written.
        QCOMPARE(iReadCardBas(3, nullptr), 0);
        QCOMPARE(ICC_Reader_Open(nullptr), int(sim::BadArgument));
        QVERIFY(ICC_Reader_Libinfo(nullptr) == 0);
        // The name needs an array that can be written to, since opening puts the reader's own name
        // in place of "AUTO".
        const int handle = [] {
            char name[SSCARD_DEVICE_NAME_SIZE] = "AUTO";
            return ICC_Reader_Open(name);
        }();
        QVERIFY(handle > 0);
        // Both of these results may be left out, whereas the calls below refuse a null buffer.
        QCOMPARE(ICC_Reader_Version(handle, nullptr, nullptr), 0);
        QCOMPARE(ICC_Reader_PowerOn(handle, 1, nullptr), int(sim::BadArgument));
        QCOMPARE(ICC_Reader_Application(handle, 1, 5, nullptr, nullptr), int(sim::BadArgument));
    }

    void longAnswersAreCutInsideTheBuffer()
    {
        // A fault message longer than the buffer, of three-byte characters.
        std::string message;
        // Each round adds three bytes, so the message ends at the first multiple of three that is
        // at least 100 bytes over the buffer's size.
        while (message.size() < SSCARD_OUT_SIZE + 100)
            message += "错";
        sim::Json document = test::defaultDocument();
        // The "*" matches every function, so this one rule fails both the card call and, further
        // down, the reader library's call with its smaller buffer.
        document["faults"] =
            sim::Json::array({{{"function", "*"}, {"status", -1}, {"message", message}}});
        useImage(document);
        Guarded out(SSCARD_OUT_SIZE);
        QCOMPARE(iReadCardBas(3, out.data()), -1);
        QVERIFY(out.guardIntact());
        QVERIFY(out.terminated());
        const std::string text = out.text();
        QVERIFY(text.size() <= SSCARD_OUT_SIZE - 1);
        QCOMPARE(text.size() % 3, std::size_t(0)); // no character cut in half
        Guarded info(SSCARD_INFO_SIZE);
        QCOMPARE(ICC_Reader_Libinfo(info.data()), -1);
        QVERIFY(info.guardIntact());
        QVERIFY(info.text().size() <= SSCARD_INFO_SIZE - 1);
    }

    void answerThatDoesNotFitFails()
    {
        // Five items of 4,095 bytes: more than the out buffer holds.
        sim::Json document = test::defaultDocument();
        // Each item takes 4,096 bytes in the answer: 4,095 of value and one bar. Five make 5 *
        // 4,096 = 20,480, the number the error message must give.
        for (const char *item : {"08", "09", "0A", "0B", "0C"})
            document["files"]["SSSEEF06"][item] = {{"value", std::string(4095, 'x')},
                                                   {"maxLength", 4095}};
        useImage(document);
        Guarded out(SSCARD_OUT_SIZE);
        QCOMPARE(iReadCard(3, 2, test::kCheckInfo, "SSSEEF06|08|09|0A|0B|0C|$", out.data()),
                 int(sim::AnswerTooLong));
        QVERIFY(out.guardIntact());
        QVERIFY2(out.text().find("结果过长(20480字节)") != std::string::npos, out.text().c_str());
        // Four with their bars need the last byte, which the NUL takes; three fit.
        QCOMPARE(iReadCard(3, 2, test::kCheckInfo, "SSSEEF06|08|09|0A|0B|$", out.data()),
                 int(sim::AnswerTooLong));
        // Three items make 12,288 bytes and come back whole, so the failures above are due to the
        // length and not to the items.
        QCOMPARE(iReadCard(3, 2, test::kCheckInfo, "SSSEEF06|08|09|0A|$", out.data()), 0);
        QCOMPARE(out.text().size(), std::size_t(3 * 4096));
    }

    void versionLengthIsWhatWasWritten_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("status");
        // The buffer must also hold the NUL: 255 bytes and the NUL fill it exactly, and one more
        // byte fails.
        QTest::newRow("255 bytes") << QString(255, 'v') << 0;
        QTest::newRow("256 bytes") << QString(256, 'v') << int(sim::AnswerTooLong);
        // The limit counts bytes, not characters: 85 * 3 = 255 still fits, 86 * 3 = 258 does not.
        QTest::newRow("85 characters of 3 bytes") << QString(85, QChar(0x9519)) << 0;
        QTest::newRow("86 characters of 3 bytes")
            << QString(86, QChar(0x9519)) << int(sim::AnswerTooLong);
    }

    void versionLengthIsWhatWasWritten()
    {
        QFETCH(QString, version);
        QFETCH(int, status);
        sim::Json document = test::defaultDocument();
        document["reader"]["version"] = version.toStdString();
        useImage(document);
        char name[SSCARD_DEVICE_NAME_SIZE] = "AUTO";
        const int handle = ICC_Reader_Open(name);
        Guarded buffer(SSCARD_INFO_SIZE);
        // A length no answer can have, so a call that leaves it unwritten is noticed.
        int length = -1;
        QCOMPARE(ICC_Reader_Version(handle, &length, buffer.data()), status);
        QVERIFY(buffer.guardIntact());
        // Holds in the failing rows too, where the buffer has the error message and the length
        // must be that of the message.
        QCOMPARE(length, int(buffer.text().size()));
        if (status == 0)
            QCOMPARE(QString::fromStdString(buffer.text()), version);
        else
            QVERIFY(buffer.text().find("结果过长") != std::string::npos);
    }

    void pinPadEntryIsCutAtACharacter()
    {
        sim::Json document = test::defaultDocument();
        // Three characters of three bytes, nine bytes in all.
        document["pinPad"] = {"一二三"};
        useImage(document);
        char name[SSCARD_DEVICE_NAME_SIZE] = "AUTO";
        const int handle = ICC_Reader_Open(name);
        char password[SSCARD_INFO_SIZE] = {};
        // A limit of 4 has room for one character, as the second would end at byte 6. The limit of
        // 8 below takes two, as the third would end at byte 9. The second call starts from the
        // first character again, not from where the first was cut.
        QCOMPARE(ICC_Reader_GetPassword(handle, 1, 4, 30, password), 0);
        QCOMPARE(password, "一");
        QCOMPARE(ICC_Reader_GetPassword(handle, 1, 8, 30, password), 0);
        QCOMPARE(password, "一二");
    }

    void overLongInputIsRefused()
    {
        // Far longer than the out buffer too, so repeating the input in the message could not go
        // unnoticed.
        const std::string huge(200000, 'A');
        Guarded out(SSCARD_OUT_SIZE);
        QCOMPARE(iReadCardBas_HSM_Step2(huge.c_str(), out.data()), int(sim::BadArgument));
        QVERIFY(out.text().find("过长") != std::string::npos);
        // The other arguments are good ones, so the refusal is due to the long data.
        QCOMPARE(iWriteCard(3, test::kCheckInfo, test::kAddress, huge.c_str(), out.data()),
                 int(sim::BadArgument));
        QVERIFY(out.guardIntact());
    }

    void versionLengthMatchesTheText()
    {
        char name[SSCARD_DEVICE_NAME_SIZE] = "AUTO";
        const int handle = ICC_Reader_Open(name);
        QCOMPARE(name, "SSCardSim");
        int length = -1;
        char version[SSCARD_INFO_SIZE] = {};
        QCOMPARE(ICC_Reader_Version(handle, &length, version), 0);
        QCOMPARE(length, int(std::strlen(version)));
        QCOMPARE(ICC_Reader_Close(handle), 0);
        // A closed handle is no longer valid: closing it twice is an error the caller is told
        // about.
        QCOMPARE(ICC_Reader_Close(handle), int(sim::InvalidHandle));
    }

    void randomInputsNeverBreakTheBuffers()
    {
        // A fixed seed, so a failure comes again with the same inputs on the next run.
        std::mt19937 random(20161122);
        // Zero is left out, as it would end the text early for the calls that take a C string.
        std::uniform_int_distribution<int> byte(1, 255);
        std::uniform_int_distribution<int> size(0, 300);
        // Reaches below zero and up to 6, so that calls also get codes they have no meaning for.
        std::uniform_int_distribution<int> code(-2, 6);
        // The calls that take one text and one buffer, so a single loop can go through them. Those
        // with other parameters are called by name in each round.
        const TextCall textCalls[] = {iReadCardBas_HSM_Step1tostep2,
                                      iReadCardBas_HSM_Step2,
                                      iReadCard_HSM_Step1tostep2,
                                      iReadCard_HSM_Step2,
                                      iWriteCard_HSM_Step1tostep2,
                                      iDoDebit_HSM_Step1toStep2,
                                      iDoDebit_HSM_Step2,
                                      iReloadPIN_HSM_Step1tostep2,
                                      iReloadPIN_HSM_Step2,
                                      iReloadPIN_HSM_Step2tostep3,
                                      iReloadPIN_HSM_Step3,
                                      iUnblockPIN_HSM_Step1tostep2,
                                      iUnblockPIN_HSM_Step2,
                                      iUnblockPIN_HSM_Step2tostep3,
                                      iUnblockPIN_HSM_Step3};
        const auto randomText = [&] {
            std::string text(std::size_t(size(random)), '\0');
            for (char &c : text)
                c = static_cast<char>(byte(random));
            return text;
        };
        char name[SSCARD_DEVICE_NAME_SIZE] = "AUTO";
        // Opened once for the 300 rounds, so whatever one round leaves in the reader or the card
        // is there for the next.
        const int handle = ICC_Reader_Open(name);
        for (int round = 0; round < 300; ++round) {
            const std::string a = randomText();
            const std::string b = randomText();
            const std::string c = randomText();
            const int type = code(random);
            // New buffers in each round, one for each call: 8 for the calls by name and 15 for the
            // table, 23 in all. They are all made before a pointer is taken, since a growing
            // vector moves its elements.
            std::vector<Guarded> outs;
            for (int i = 0; i < 8 + int(std::size(textCalls)); ++i)
                outs.emplace_back(SSCARD_OUT_SIZE);
            // The statuses are not looked at, as random input may be answered in many ways; what
            // counts is what happens to the buffers.
            iReadCard(type, code(random), a.c_str(), b.c_str(), outs[0].data());
            iWriteCard(type, a.c_str(), b.c_str(), c.c_str(), outs[1].data());
            iDoDebit(type, a.c_str(), b.c_str(), outs[2].data());
            iReloadPIN(type, a.c_str(), outs[3].data());
            iReadCard_HSM_Step1(type, a.c_str(), b.c_str(), outs[4].data());
            iWriteCard_HSM_Step2(a.c_str(), c.c_str(), outs[5].data());
            iDoDebit_HSM_Step1(type, a.c_str(), b.c_str(), outs[6].data());
            iUnblockPIN_HSM_Step1(type, a.c_str(), outs[7].data());
            // Even places in the table get one text and odd places the other. The buffers follow
            // the first eight, so the last call, i = 14, writes to outs[22].
            for (std::size_t i = 0; i < std::size(textCalls); ++i)
                textCalls[i](i % 2 == 0 ? a.c_str() : b.c_str(), outs[8 + i].data());
            for (const Guarded &out : outs) {
                QVERIFY(out.guardIntact());
                QVERIFY(out.terminated());
            }
            Guarded response(SSCARD_RESPONSE_SIZE);
            Guarded atr(SSCARD_ATR_SIZE);
            const auto seat = static_cast<uint8_t>(byte(random));
            // The remainder gives the seats 0, 1 and 2.
            ICC_Reader_PowerOn(handle, seat % 3, atr.udata());
            // The command goes with its length, from 0 to 300 bytes, and needs no NUL at its end.
            const int length = ICC_Reader_Application(
                handle, seat % 3, std::int64_t(a.size()),
                reinterpret_cast<const unsigned char *>(a.data()), response.udata());
            // An upper bound only: a negative status passes here as well.
            QVERIFY(length <= SSCARD_RESPONSE_SIZE);
            QVERIFY(response.guardIntact());
            QVERIFY(atr.guardIntact());
        }
        // The card survived: its items read back as they were.
        char out[SSCARD_OUT_SIZE] = {};
        // The card is the one init() gave before the rounds, so a random write, debit or PIN
        // change that got through to these items would show as a different text.
        QCOMPARE(iReadCard(3, 2, test::kCheckInfo, test::kAddress, out), 0);
        QCOMPARE(out, "110105197703152398|Mirovel|2|1|332100|20151213|");
    }
};

QTEST_GUILESS_MAIN(InterfaceTest)
#include "tst_interface.moc"
