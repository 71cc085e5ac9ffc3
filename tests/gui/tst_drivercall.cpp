/*
 * Qt Test cases for the functions of the DriverCall namespace: cleaning typed text, splitting
 * bar-separated answers, the guarded output buffer, the texts shown for a result and the assembled
 * debit string. Several are table-driven: an _data slot fills the rows, and the slot of the same
 * name fetches one row by column name and checks it. Only the two basic-information tests go
 * through FakeDriver, where they set an answer under a function name and make the call; the others
 * call the functions directly. Expected texts are compared exactly, so new wording or a new field
 * order has to be entered here too.
 */
#include "benchstatus.h"
#include "drivercall.h"
#include "fakedriver.h"
#include "guitest.h"

#include <QtTest>

#include <cstring>

using namespace DriverCall;

// Qt Test finds the tests through the meta-object: the private slots run in the order declared,
// except init() and the _data slots, which supply the rows. A pair is tied together only by its
// name, so renaming one half leaves the test without the columns it fetches.
class TestDriverCall : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void removeWhiteSpace_data();
    void removeWhiteSpace();
    void cleanedInputIsUtf8();

    void checkInformation_data();
    void checkInformation();
    void analysisDataStopsAtTwentyFields();
    void analysisDataCutsLongFieldsAndKeepsThemTerminated();
    void analysisDataNeverCutsACharacter();

    void outputBufferFaults_data();
    void outputBufferFaults();
    void outputBufferIsZeroFilledForEveryCall();

    void resultTexts_data();
    void resultTexts();

    void basicInformationRead_data();
    void basicInformationRead();
    void basicInformationReadOfAnUnterminatedAnswer();

    void debitInformation_data();
    void debitInformation();
};

void TestDriverCall::init()
{
    // The fake's answers and recorded calls outlive a test. A call left over from an earlier row
    // would break the check for exactly one call in basicInformationRead().
    FakeDriver::reset();
}

void TestDriverCall::removeWhiteSpace_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");

    QTest::newRow("spaces and a line break")
        << QStringLiteral("AB CD\nEF") << QStringLiteral("ABCDEF");
    QTest::newRow("tab, vertical tab, form feed, carriage return")
        << QStringLiteral("1\t2\v3\f4\r5") << QStringLiteral("12345");
    QTest::newRow("next line U+0085") << QStringLiteral("A\u0085B") << QStringLiteral("AB");
    QTest::newRow("no-break space U+00A0") << QStringLiteral("A\u00A0B") << QStringLiteral("AB");
    QTest::newRow("en space U+2002") << QStringLiteral("A\u2002B") << QStringLiteral("AB");
    QTest::newRow("line separator U+2028") << QStringLiteral("A\u2028B") << QStringLiteral("AB");
    QTest::newRow("paragraph separator U+2029")
        << QStringLiteral("A\u2029B") << QStringLiteral("AB");
    QTest::newRow("ideographic space U+3000")
        << QStringLiteral("张\u3000三") << QStringLiteral("张三");
    // QString() compares equal to any empty string, null or not, so this row asks only that
    // nothing is left.
    QTest::newRow("only white space") << QStringLiteral(" \t\r\n\u3000") << QString();
    QTest::newRow("empty") << QString() << QString();
    // Unicode classes U+200B as a format character and not as a space, so it has to survive the
    // cleaning.
    QTest::newRow("zero-width space is no white space")
        << QStringLiteral("A\u200BB") << QStringLiteral("A\u200BB");
    QTest::newRow("case and punctuation kept")
        << QStringLiteral("SSSEEF06|0a|$") << QStringLiteral("SSSEEF06|0a|$");
}

void TestDriverCall::removeWhiteSpace()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    // The namespace has to be written out: inside this class the plain name finds the test slot
    // before the function that the using directive brings in.
    QCOMPARE(DriverCall::removeWhiteSpace(input), expected);
}

void TestDriverCall::cleanedInputIsUtf8()
{
    // The six bytes are the UTF-8 forms of the two characters. The space and the line break go,
    // while the bar stays because it closes a field.
    QCOMPARE(cleanedInput(QStringLiteral("张 三|\n")), QByteArray("\xE5\xBC\xA0\xE4\xB8\x89|"));
}

void TestDriverCall::checkInformation_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("expected");

    // The result is the fourth field, a bar, the third field and a bar. A field counts only once a
    // bar closes it, so "a|b|c|d" has three fields, its d is dropped and the result is "|c|".
    // Missing fields leave their place empty but keep the bars.
    QTest::newRow("fourth field, then third") << QByteArray("a|b|c|d|e|") << QStringLiteral("d|c|");
    QTest::newRow("three fields") << QByteArray("a|b|c|") << QStringLiteral("|c|");
    QTest::newRow("two fields") << QByteArray("a|b|") << QStringLiteral("||");
    QTest::newRow("text after the last bar") << QByteArray("a|b|c|d") << QStringLiteral("|c|");
    QTest::newRow("no bar") << QByteArray("abcd") << QStringLiteral("||");
    QTest::newRow("empty") << QByteArray() << QStringLiteral("||");
    QTest::newRow("empty fields count") << QByteArray("||c|d|") << QStringLiteral("d|c|");
    // In UTF-8 the bytes of a multi-byte character are all 0x80 or above and the bar is 0x7C, so
    // splitting the bytes at bars cannot divide a character.
    QTest::newRow("multi-byte characters arrive whole")
        << QByteArray("a|b|卡号|识别码|") << QStringLiteral("识别码|卡号|");
    QTest::newRow("a card's answer")
        << QByteArray(
               "320200|110105197703152398|31570864X|320200D1560000057E19B04C6A2D8F35|Mirovel|")
        << QStringLiteral("320200D1560000057E19B04C6A2D8F35|31570864X|");
}

void TestDriverCall::checkInformation()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, expected);
    QCOMPARE(checkInformationFrom(answer), expected);
}

void TestDriverCall::analysisDataStopsAtTwentyFields()
{
    QByteArray answer;
    // Builds "0|1|...|24|", five fields more than the split may store.
    for (int i = 0; i < 25; ++i)
        answer += QByteArray::number(i) + '|';

    // One row more than the split may use, to see that it stays untouched.
    char fields[kFieldCount + 1][kFieldSize] = {};
    // The return value is the number of fields stored, 20, and not the 25 present in the answer.
    // The last one stored is "19", in row 19.
    QCOMPARE(AnalysisData(answer.constData(), fields), kFieldCount);
    QCOMPARE(QByteArray(fields[0]), QByteArray("0"));
    QCOMPARE(QByteArray(fields[19]), QByteArray("19"));
    QCOMPARE(QByteArray(fields[kFieldCount], kFieldSize), QByteArray(kFieldSize, '\0'));
}

void TestDriverCall::analysisDataCutsLongFieldsAndKeepsThemTerminated()
{
    const QByteArray answer = "a|" + QByteArray(150, 'x') + "|c|";
    char fields[kFieldCount][kFieldSize] = {};
    QCOMPARE(AnalysisData(answer.constData(), fields), 3);
    // Compares the whole row and not just the C string, so the zero in its last byte is checked as
    // well. The 51 surplus characters are dropped and do not spill into the next row, which is why
    // the count is 3 and row 2 still holds "c".
    QCOMPARE(QByteArray(fields[1], kFieldSize), QByteArray(kFieldSize - 1, 'x') + '\0');
    QCOMPARE(QByteArray(fields[2]), QByteArray("c"));

    // Both sides of the limit: 99 bytes fit a row together with their terminator, while a field of
    // 100 bytes loses its last one.
    const QByteArray exact = QByteArray(99, 'y') + '|' + QByteArray(100, 'z') + '|';
    char limits[kFieldCount][kFieldSize] = {};
    QCOMPARE(AnalysisData(exact.constData(), limits), 2);
    QCOMPARE(QByteArray(limits[0]), QByteArray(99, 'y'));
    QCOMPARE(QByteArray(limits[1]), QByteArray(99, 'z'));
}

void TestDriverCall::analysisDataNeverCutsACharacter()
{
    // 98 ASCII bytes, then a three-byte character across the 99-byte limit.
    const QByteArray answer = QByteArray(98, 'n') + "号|";
    char fields[kFieldCount][kFieldSize] = {};
    QCOMPARE(AnalysisData(answer.constData(), fields), 1);
    // One of the character's three bytes would still fit as the 99th, but a lone lead byte is not
    // valid UTF-8. The whole character is left out, so the field ends at 98 bytes.
    QCOMPARE(QByteArray(fields[0]), QByteArray(98, 'n'));
}

void TestDriverCall::outputBufferFaults_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("written"); // bytes 'A' from the buffer's start
    QTest::addColumn<bool>("text");
    QTest::addColumn<int>("status"); // 7 when the driver's own stands
    QTest::addColumn<QString>("message");

    // The rows step across the buffer's edge: size - 1 bytes leave the last zero standing as
    // terminator, size bytes overwrite it, and anything more lands in the guard zone behind the
    // buffer, where it is counted.
    const int out = SSCARD_OUT_SIZE;
    QTest::newRow("text up to the last byte, terminated")
        << out << out - 1 << true << 7 << QString(out - 1, QLatin1Char('A'));
    QTest::newRow("every byte, no terminator")
        << out << out << true << int(sscard::contract::kStatusUnterminated)
        << QStringLiteral("驱动在iReadCard中写满了16384字节的缓冲区, 没有结束的零字节");
    QTest::newRow("one byte past")
        << out << out + 1 << true << int(sscard::contract::kStatusWrotePastBuffer)
        << QStringLiteral("驱动在iReadCard中越过16384字节缓冲区的末尾写了1字节");
    QTest::newRow("300 bytes past a reader text")
        << SSCARD_INFO_SIZE << SSCARD_INFO_SIZE + 300 << true
        << int(sscard::contract::kStatusWrotePastBuffer)
        << QStringLiteral("驱动在iReadCard中越过256字节缓冲区的末尾写了300字节");
    // The largest write a row may ask for. The test itself does the writing, so a longer one would
    // leave the guard zone.
    QTest::newRow("to the guard zone's end")
        << out << out + 4096 << true << int(sscard::contract::kStatusWrotePastBuffer)
        << QStringLiteral("驱动在iReadCard中越过16384字节缓冲区的末尾写了4096字节");
    // The same fill as in the row without a terminator, but raw bytes carry their length elsewhere
    // and a missing zero is no fault. The message stays empty because nothing compares it in this
    // row.
    QTest::newRow("a full byte buffer needs no terminator")
        << SSCARD_ATR_SIZE << SSCARD_ATR_SIZE << false << 7 << QString();
    QTest::newRow("past a byte buffer")
        << SSCARD_ATR_SIZE << SSCARD_ATR_SIZE + 2 << false
        << int(sscard::contract::kStatusWrotePastBuffer)
        << QStringLiteral("驱动在iReadCard中越过2048字节缓冲区的末尾写了2字节");
}

void TestDriverCall::outputBufferFaults()
{
    QFETCH(int, size);
    QFETCH(int, written);
    QFETCH(bool, text);
    QFETCH(int, status);
    QFETCH(QString, message);

    const OutputBuffer buffer(static_cast<std::size_t>(size));
    // Plays the driver's part, including the writes beyond the stated size.
    std::memset(buffer.text(), 'A', static_cast<std::size_t>(written));
    const auto fault = buffer.fault("iReadCard", text ? OutputBuffer::Content::Text
                                                      : OutputBuffer::Content::Bytes);
    QCOMPARE(fault.has_value(), status != 7);
    if (fault) {
        QCOMPARE(fault->status, status);
        QCOMPARE(fault->text, message);
    }
    if (text) {
        // The 7 passed in is the driver's own status. Without a fault it comes back together with
        // the buffer's text; with one, the fault's status and text replace both.
        const Result result = buffer.answer("iReadCard", 7);
        QCOMPARE(result.status, status);
        QCOMPARE(result.text, message);
    }
}

void TestDriverCall::outputBufferIsZeroFilledForEveryCall()
{
    // Kept only to compare addresses. The buffer it points into is gone after the block, so it
    // must not be read through.
    unsigned char *first = nullptr;
    {
        const OutputBuffer buffer;
        first = buffer.bytes();
        // Ten bytes go past the end so that the guard zone is dirty too. Clearing only the buffer
        // proper would then show up in the bytesPastEnd() check below.
        std::memset(buffer.text(), 'B', SSCARD_OUT_SIZE + 10);
    }
    // The same pages serve the next call, filled afresh.
    const OutputBuffer again;
    QCOMPARE(again.bytes(), first);
    QCOMPARE(again.bytesPastEnd(), std::size_t(0));
    QCOMPARE(QByteArray(again.text(), SSCARD_OUT_SIZE), QByteArray(SSCARD_OUT_SIZE, '\0'));
    // Two buffers at once are two.
    const OutputBuffer other;
    QVERIFY(other.bytes() != again.bytes());
}

void TestDriverCall::resultTexts_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("bufferText");
    QTest::addColumn<QString>("directPage");
    QTest::addColumn<QString>("hsmPage");

    // The two pages differ only on success: the direct page wraps the answer in a sentence, while
    // the other shows it bare. Failure texts are the same on both.
    QTest::newRow("success") << 0 << QStringLiteral("abc") << QStringLiteral("读卡成功.data:[abc]")
                             << QStringLiteral("abc");
    QTest::newRow("success, empty answer")
        << 0 << QString() << QStringLiteral("读卡成功.data:[]") << QString();
    QTest::newRow("negative status")
        << -1 << QStringLiteral("err") << QStringLiteral("读卡失败.status:[-1],msg:[err]")
        << QStringLiteral("读卡失败.status:[-1],msg:[err]");
    QTest::newRow("positive status")
        << 5 << QString() << QStringLiteral("读卡失败.status:[5],msg:[]")
        << QStringLiteral("读卡失败.status:[5],msg:[]");
    // Chained QString::arg() calls would replace a %1 or %2 that came in with an earlier argument.
    // The answer must not be treated as part of the pattern.
    QTest::newRow("placeholders in the answer stay as they are")
        << -2 << QStringLiteral("%1 %2") << QStringLiteral("读卡失败.status:[-2],msg:[%1 %2]")
        << QStringLiteral("读卡失败.status:[-2],msg:[%1 %2]");
}

void TestDriverCall::resultTexts()
{
    QFETCH(int, status);
    QFETCH(QString, bufferText);
    QFETCH(QString, directPage);
    QFETCH(QString, hsmPage);

    const Result result{status, bufferText};
    QCOMPARE(directPageText(QStringLiteral("读卡"), result), directPage);
    QCOMPARE(hsmPageText(QStringLiteral("读卡"), result), hsmPage);
}

void TestDriverCall::basicInformationRead_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("checkInformation");
    QTest::addColumn<QString>("failureText");

    QTest::newRow("success") << 0 << QByteArray("a|b|c|d|e|") << QStringLiteral("d|c|")
                             << QString();
    QTest::newRow("success, empty answer")
        << 0 << QByteArray() << QStringLiteral("||") << QString();
    QTest::newRow("failure") << -1 << QByteArray("err") << QString()
                             << QStringLiteral("读基本信息失败.status:[-1],msg:[err]");
    // This answer has four closed fields and would give "d|c|", yet with a status other than 0 the
    // check information has to stay empty.
    QTest::newRow("failure with a field string")
        << 5 << QByteArray("a|b|c|d|") << QString()
        << QStringLiteral("读基本信息失败.status:[5],msg:[a|b|c|d|]");
}

void TestDriverCall::basicInformationRead()
{
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    QFETCH(QString, checkInformation);
    QFETCH(QString, failureText);

    FakeDriver::setAnswer("iReadCardBas", status, answer);
    const BasicInformation information = readBasicInformation(2);

    QCOMPARE(FakeDriver::calls().size(), 1);
    QCOMPARE(FakeDriver::calls()[0].function, QByteArray("iReadCardBas"));
    QCOMPARE(FakeDriver::calls()[0].arguments, QVariantList{2});
    QCOMPARE(information.result.status, status);
    QCOMPARE(information.result.text, QString::fromUtf8(answer));
    QCOMPARE(information.checkInformation, checkInformation);
    // Rows with status 0 leave failureText empty, as there is no failure text to compare.
    if (status != 0)
        QCOMPARE(basicInformationFailureText(information.result), failureText);
}

void TestDriverCall::basicInformationReadOfAnUnterminatedAnswer()
{
    QByteArray answer = "a|b|c|d|";
    // Pads the 8 bytes to exactly SSCARD_OUT_SIZE, which leaves no room for a terminating zero.
    answer += QByteArray(SSCARD_OUT_SIZE - answer.size(), 'x');
    FakeDriver::setAnswer("iReadCardBas", 0, answer);

    const BasicInformation information = readBasicInformation(3);
    // The driver reported 0, but the fault found in the buffer overrides it. The check information
    // therefore stays empty, although the answer begins with four closed fields.
    QCOMPARE(information.result.status, sscard::contract::kStatusUnterminated);
    QCOMPARE(basicInformationFailureText(information.result),
             QStringLiteral("读基本信息失败.status:[-9002],msg:["
                            "驱动在iReadCardBas中写满了16384字节的缓冲区, 没有结束的零字节]"));
    QCOMPARE(information.checkInformation, QString());
}

void TestDriverCall::debitInformation_data()
{
    QTest::addColumn<QString>("amount");
    QTest::addColumn<QString>("totalAmount");
    QTest::addColumn<QString>("time");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QString>("refusal");

    const QString amountRefused = QStringLiteral("个交+统筹基金支付金额包含无效字符.");
    const QString totalRefused = QStringLiteral("本次交易总金额包含无效字符.");
    const QString time = QStringLiteral("20161122141314");

    QTest::newRow("defaults") << "142.1"
                              << "142.1" << time << QByteArray("142.1|142.1|20161122141314|")
                              << QString();
    QTest::newRow("sent as typed, not reformatted")
        << "142.10"
        << "0.0" << time << QByteArray("142.10|0.0|20161122141314|") << QString();
    // An amount only has to be a number. Neither its sign nor its relation to the total is
    // examined.
    QTest::newRow("negative and larger than the total pass")
        << "-5"
        << "-10" << time << QByteArray("-5|-10|20161122141314|") << QString();
    QTest::newRow("time of letters") << "1"
                                     << "2"
                                     << "abc" << QByteArray("1|2|abc|") << QString();
    QTest::newRow("empty time leaves an empty field") << "1"
                                                      << "2"
                                                      << "" << QByteArray("1|2||") << QString();
    QTest::newRow("amount of letters") << "abc"
                                       << "142.1" << time << QByteArray() << amountRefused;
    QTest::newRow("empty amount") << ""
                                  << "142.1" << time << QByteArray() << amountRefused;
    // The amount is tested first, so its refusal hides the one for the total.
    QTest::newRow("both bad: the amount is named") << "abc"
                                                   << "" << time << QByteArray() << amountRefused;
    QTest::newRow("total with a currency sign") << "142.1"
                                                << "12元" << time << QByteArray() << totalRefused;
    QTest::newRow("decimal comma is no number") << "142.1"
                                                << "142,1" << time << QByteArray() << totalRefused;
}

void TestDriverCall::debitInformation()
{
    QFETCH(QString, amount);
    QFETCH(QString, totalAmount);
    QFETCH(QString, time);
    QFETCH(QByteArray, expected);
    QFETCH(QString, refusal);

    // Qualified because the slot of the same name would otherwise be found first.
    const DebitInformation information = DriverCall::debitInformation(amount, totalAmount, time);
    QCOMPARE(information.refusal, refusal);
    // refused() has to agree with the refusal text, and a refused input must also leave the text
    // to send empty.
    QCOMPARE(information.refused(), !refusal.isEmpty());
    QCOMPARE(information.text, expected);
}

// Supplies main(). The .moc include after it is needed because the Q_OBJECT class is defined in a
// source file and not in a header.
QTEST_MAIN(TestDriverCall)
#include "tst_drivercall.moc"
