// The card model: items, the basic information that follows them, the PIN's
// try counter, and the debit records.
#include "card.h"
#include "cardimage.h"
#include "testimage.h"

#include <QtTest>

using namespace sim;

// Works on the card model directly, without the simulator's calls around it. The helpers address()
// and data() turn the text forms into the parsed ones the card takes.
class CardTest : public QObject
{
    Q_OBJECT

    Card card;

    // For well-formed text only: the parsed value is taken without asking whether parsing
    // succeeded. The same holds for data().
    static FileAddress address(const char *text) { return parseFileAddress(text).value(); }
    static WriteData data(const char *text) { return parseWriteData(text).value(); }

private slots:
    // Runs before each test function and each data row, so written items, used PIN tries and debit
    // records do not carry over.
    void init() { card = defaultImage().card; }

    void defaultCardAgreesWithTheWindowSamples()
    {
        QCOMPARE(card.identificationCode(), std::string("320200D1560000057E19B04C6A2D8F35"));
        QCOMPARE(card.cardNumber(), std::string("31570864X"));
        const std::vector<std::string> fields = splitFields(card.basicInfoText());
        QCOMPARE(fields.size(), std::size_t(9));
        // The check information holds the code first and then the number, the reverse of the basic
        // information, where the number is field 2 and the code field 3.
        QCOMPARE(fields[3] + "|" + fields[2] + "|", std::string(test::kCheckInfo));
        // Items 08 to 0D already hold what the sample data to write writes.
        QCOMPARE(card.readItems(address(test::kAddress)).text,
                 std::string("110105197703152398|Mirovel|2|1|332100|20151213|"));
        QVERIFY(card.checkCheckInfo(test::kCheckInfo).ok());
        QVERIFY(card.checkWrite(address(test::kAddress), data(test::kData)).ok());
    }

    void checkInfoRefusals_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("other code") << QByteArray("320200D1560000057E19B04C6A2D8F36|31570864X|")
                                    << int(CheckInfoMismatch) << "卡校验信息不符: 识别码";
        QTest::newRow("other number") << QByteArray("320200D1560000057E19B04C6A2D8F35|31570864Y|")
                                      << int(CheckInfoMismatch) << "卡校验信息不符: 卡号";
        // Both fields are wrong here, and the message names the code: it is the code's mismatch
        // that gets reported.
        QTest::newRow("swapped") << QByteArray("31570864X|320200D1560000057E19B04C6A2D8F35|")
                                 << int(CheckInfoMismatch) << "卡校验信息不符: 识别码";
        // Without separators the text is no check information at all, which is a format error and
        // not a mismatch.
        QTest::newRow("malformed") << QByteArray("320200D1560000057E19B04C6A2D8F35")
                                   << int(FormatError) << "卡校验信息格式错误";
    }

    void checkInfoRefusals()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, status);
        QFETCH(QString, message);
        const Reply reply = card.checkCheckInfo(text.toStdString());
        QCOMPARE(reply.status, status);
        // Only the beginning is compared, so the card may add details after the message.
        QVERIFY2(QString::fromStdString(reply.text).startsWith(message), reply.text.c_str());
    }

    void writeReadsBackAndChangesTheBasicInformation()
    {
        const Reply written =
            card.writeItems(address("SSSEEF06|09|0D|$"), data("SSSEEF06|米罗维尔|19770315|$"));
        QVERIFY2(written.ok(), written.text.c_str());
        // The answer repeats the file and the written items but not the closing "$".
        QCOMPARE(written.text, std::string("SSSEEF06|09|0D|"));
        // Read in the opposite order to the write: the values follow the order of the address, 0D
        // before 09.
        QCOMPARE(card.readItems(address("SSSEEF06|0D|09|$")).text,
                 std::string("19770315|米罗维尔|"));
        // Item 09 is also field 4 of the basic information, so one write must show in both places.
        QCOMPARE(splitFields(card.basicInfoText())[4], std::string("米罗维尔"));
    }

    void writeRefusals_data()
    {
        QTest::addColumn<QByteArray>("address");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown file") << QByteArray("SSSEEF07|08|$") << QByteArray("SSSEEF07|x|$")
                                      << int(FileError) << "文件不存在: SSSEEF07";
        // Item 08 exists and comes first; since the card must stay unchanged, it may not be
        // written before 0E is found missing.
        QTest::newRow("unknown item")
            << QByteArray("SSSEEF06|08|0E|$") << QByteArray("SSSEEF06|x|y|$") << int(FileError)
            << "数据项不存在: SSSEEF06/0E";
        QTest::newRow("fewer values")
            << QByteArray("SSSEEF06|08|09|$") << QByteArray("SSSEEF06|x|$") << int(FormatError)
            << "待写数据个数(1)与数据项个数(2)不符";
        QTest::newRow("more values") << QByteArray("SSSEEF06|08|$") << QByteArray("SSSEEF06|x|y|$")
                                     << int(FormatError) << "待写数据个数(2)与数据项个数(1)不符";
        QTest::newRow("other file") << QByteArray("SSSEEF06|08|$") << QByteArray("SSSEEF05|x|$")
                                    << int(FormatError) << "待写数据的文件(SSSEEF05)与文件地址";
        // Item 0A holds one byte and "12" has two.
        QTest::newRow("too long") << QByteArray("SSSEEF06|0A|$") << QByteArray("SSSEEF06|12|$")
                                  << int(FormatError) << "数据项SSSEEF06/0A的值过长(最长1字节)";
        QTest::newRow("read-only") << QByteArray("SSSEEF05|07|$") << QByteArray("SSSEEF05|1|$")
                                   << int(FileError) << "数据项只读: SSSEEF05/07";
    }

    void writeRefusals()
    {
        QFETCH(QByteArray, address);
        QFETCH(QByteArray, data);
        QFETCH(int, status);
        QFETCH(QString, message);
        // The state before the call, as text: the basic information and items 08 to 0D. The
        // function address() needs this-> because the fetched column of the same name hides it.
        const std::string before =
            card.basicInfoText() + card.readItems(this->address(test::kAddress)).text;
        // Both texts must parse, since value() is taken unasked; the refusals tested here are the
        // card's, not the parser's.
        const Reply reply = card.writeItems(parseFileAddress(address.toStdString()).value(),
                                            parseWriteData(data.toStdString()).value());
        QCOMPARE(reply.status, status);
        QVERIFY2(QString::fromStdString(reply.text).startsWith(message), reply.text.c_str());
        // A refused write must leave no part of itself behind, even where some of its items were
        // valid.
        QCOMPARE(card.basicInfoText() + card.readItems(this->address(test::kAddress)).text, before);
    }

    void wrongPinsCountDownAndBlock()
    {
        // The counter starts at 3: the first wrong entry leaves 2, the second 1, and the third
        // blocks the PIN with a status and text of its own.
        QCOMPARE(card.verifyPin("000000").text, std::string("PIN错误,还可尝试2次"));
        QCOMPARE(card.verifyPin("000000").status, int(PinWrong));
        const Reply third = card.verifyPin("000000");
        QCOMPARE(third.status, int(PinBlocked));
        QCOMPARE(third.text, std::string("PIN错误,PIN已锁定"));
        QVERIFY(card.pin.blocked());
        // A blocked PIN refuses even the right one.
        QCOMPARE(card.verifyPin("123456").status, int(PinBlocked));
        QVERIFY(card.unblockPin().ok());
        QVERIFY(card.verifyPin("123456").ok());
        QCOMPARE(card.pin.triesLeft, 3);
    }

    void rightPinResetsTheCounter()
    {
        card.verifyPin("000000");
        card.verifyPin("000000");
        QVERIFY(card.verifyPin("123456").ok());
        // Two wrong entries have left one try; the right PIN brings the counter back to the limit,
        // not just up by one.
        QCOMPARE(card.pin.triesLeft, card.pin.tryLimit);
    }

    void changePin_data()
    {
        QTest::addColumn<QString>("oldPin");
        QTest::addColumn<QString>("newPin");
        QTest::addColumn<QString>("again");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("pinAfter");
        QTest::newRow("changed") << "123456"
                                 << "654321"
                                 << "654321" << int(Ok) << "654321";
        QTest::newRow("wrong old") << "111111"
                                   << "654321"
                                   << "654321" << int(PinWrong) << "123456";
        QTest::newRow("mismatch") << "123456"
                                  << "654321"
                                  << "654322" << int(PinWrong) << "123456";
        // The new PIN and its repetition agree and the old one is right, so only the letters can
        // be the reason for refusal. The next row does the same for the length.
        QTest::newRow("letters") << "123456"
                                 << "12ab56"
                                 << "12ab56" << int(FormatError) << "123456";
        QTest::newRow("too short") << "123456"
                                   << "123"
                                   << "123" << int(FormatError) << "123456";
    }

    void changePin()
    {
        QFETCH(QString, oldPin);
        QFETCH(QString, newPin);
        QFETCH(QString, again);
        QFETCH(int, status);
        QFETCH(QString, pinAfter);
        QCOMPARE(
            card.changePin(oldPin.toStdString(), newPin.toStdString(), again.toStdString()).status,
            status);
        // Compares the stored value and not just the status: a refused change must leave the old
        // PIN in force.
        QCOMPARE(QString::fromStdString(card.pin.value), pinAfter);
    }

    void reloadSetsPinAndUnblocks()
    {
        // Blocks the PIN directly in place of three wrong entries. Reloading needs no old PIN and
        // has to lift the block as well.
        card.pin.triesLeft = 0;
        QVERIFY(card.reloadPin("888888").ok());
        QVERIFY(!card.pin.blocked());
        QVERIFY(card.verifyPin("888888").ok());
    }

    void debitsAreRecordedNewestFirstAndKeptToTheLimit()
    {
        // With room for two records, the third debit below must push out the oldest.
        card.maxDebitRecords = 2;
        // Amounts are whole hundredths: 14210 is shown as 142.10 and 500 as 5.00.
        const DebitInfo first{14210, 14210, "20161122141314"};
        const DebitInfo second{500, 1000, "20161123080000"};
        QCOMPARE(card.debit(first).text, std::string("00000001|"));
        QCOMPARE(card.debit(second).text, std::string("00000002|"));
        QCOMPARE(card.debitRecordsText(),
                 std::string(
                     "00000002|20161123080000|5.00|10.00|00000001|20161122141314|142.10|142.10|"));
        // Numbering goes on when records are dropped: after 1 and 2 comes 3, although only two
        // records are kept.
        QCOMPARE(card.debit(first).text, std::string("00000003|"));
        // Four fields to a record (number, time, two amounts), so eight fields are two records.
        QCOMPARE(splitFields(card.debitRecordsText()).size(), std::size_t(8));
        QCOMPARE(splitFields(card.debitRecordsText())[0], std::string("00000003"));
    }
};

QTEST_APPLESS_MAIN(CardTest)
#include "tst_card.moc"
