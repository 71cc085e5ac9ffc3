// Tables of good and bad inputs for the parsers of the bar-separated texts.
#include "fields.h"

#include <QtTest>

using namespace sim;

// Each parser has a table of rows and a slot that runs them. In the tables with an error column,
// an empty error marks a good input; otherwise the text is the expected start of the parser's
// message, which may go on with details. The slots share no state, so a row can be added without
// regard to the others.
class FieldsTest : public QObject
{
    Q_OBJECT

private slots:
    void checkInfo_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error");
        // Two fields, each closed by its own bar: the identification code, then the card number.
        QTest::newRow("default") << QByteArray("320200D1560000057E19B04C6A2D8F35|31570864X|") << "";
        QTest::newRow("empty") << QByteArray("") << "卡校验信息为空";
        QTest::newRow("one field")
            << QByteArray("320200D1560000057E19B04C6A2D8F35|") << "卡校验信息格式错误";
        // The bar closes a field rather than separating two, so B without one is refused.
        QTest::newRow("no last bar") << QByteArray("A|B") << "卡校验信息格式错误";
        QTest::newRow("three fields") << QByteArray("A|B|C|") << "卡校验信息格式错误";
        // The number of fields is right here; it is the empty second one that is refused.
        QTest::newRow("empty card number") << QByteArray("A||") << "卡校验信息格式错误";
        // An error text handed on in place of a good result has no bars and must not pass as check
        // info.
        QTest::newRow("failure text")
            << QByteArray("读基本信息失败.status:[-12],msg:[x]") << "卡校验信息格式错误";
    }

    void checkInfo()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        const Parsed<CheckInfo> parsed = parseCheckInfo(text.toStdString());
        QCOMPARE(parsed.ok(), error.isEmpty());
        if (parsed.ok()) {
            // The table has one good row, so its values are fixed here; a second good row would
            // need columns of its own.
            QCOMPARE(parsed.value().identificationCode,
                     std::string("320200D1560000057E19B04C6A2D8F35"));
            QCOMPARE(parsed.value().cardNumber, std::string("31570864X"));
        } else {
            // The parser's whole message is printed on failure, since a mismatch in the prefix
            // alone says little.
            QVERIFY2(QString::fromStdString(parsed.error()).startsWith(error),
                     parsed.error().c_str());
        }
    }

    void fileAddress_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("items"); // joined by spaces when good
        QTest::addColumn<QString>("error");
        QTest::newRow("default") << QByteArray("SSSEEF06|08|09|0A|0B|0C|0D|$")
                                 << "08 09 0A 0B 0C 0D"
                                 << "";
        // Item numbers are folded to upper case, so callers can compare them as text.
        QTest::newRow("lower-case item") << QByteArray("SSSEEF05|0a|$") << "0A"
                                         << "";
        QTest::newRow("empty") << QByteArray("") << ""
                               << "文件地址为空";
        QTest::newRow("no dollar") << QByteArray("SSSEEF06|08|09|") << ""
                                   << "文件地址缺少结束符$";
        QTest::newRow("after dollar") << QByteArray("SSSEEF06|08|$x") << ""
                                      << "文件地址的结束符$后有多余内容";
        // The last item needs its closing bar too; the dollar does not stand in for it.
        QTest::newRow("no bar before dollar") << QByteArray("SSSEEF06|08$") << ""
                                              << "文件地址格式错误";
        QTest::newRow("no items") << QByteArray("SSSEEF06|$") << ""
                                  << "文件地址中没有数据项";
        // An empty file identifier has a message of its own, apart from the malformed one in the
        // next row.
        QTest::newRow("no file") << QByteArray("|08|$") << ""
                                 << "文件地址缺少文件标识";
        QTest::newRow("bad file") << QByteArray("SSSE/EF06|08|$") << ""
                                  << "文件地址的文件标识格式错误";
        // Two bars in a row make an empty item, which is an error here although writeData accepts
        // an empty value.
        QTest::newRow("empty item") << QByteArray("SSSEEF06|08||$") << ""
                                    << "文件地址中有空的数据项编号";
        QTest::newRow("three digits") << QByteArray("SSSEEF06|008|$") << ""
                                      << "数据项编号格式错误";
        QTest::newRow("not hex") << QByteArray("SSSEEF06|0G|$") << ""
                                 << "数据项编号格式错误";
        // 0a and 0A are one item once folded, and the message names it in upper case.
        QTest::newRow("repeated") << QByteArray("SSSEEF06|08|0a|0A|$") << ""
                                  << "数据项重复: 0A";
        // The column is a QByteArray so that these bytes reach the parser unchanged; a QString
        // would have replaced them. They fail as bad item digits, with no separate UTF-8 message.
        QTest::newRow("not UTF-8") << QByteArray("SSSEEF06|\xff\xfe|$") << ""
                                   << "数据项编号格式错误";
    }

    void fileAddress()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, items);
        QFETCH(QString, error);
        const Parsed<FileAddress> parsed = parseFileAddress(text.toStdString());
        QCOMPARE(parsed.ok(), error.isEmpty());
        if (!parsed.ok()) {
            QVERIFY2(QString::fromStdString(parsed.error()).startsWith(error),
                     parsed.error().c_str());
            // A refused text has no value to look at, so the item check below is for good rows.
            return;
        }
        QStringList got;
        for (const std::string &item : parsed.value().items)
            got << QString::fromStdString(item);
        // Joining in the parsed order also checks that the items keep the order of the text.
        QCOMPARE(got.join(' '), items);
    }

    void tooManyItemsAreRefused()
    {
        std::string text = "SSSEEF06|";
        // The bound is inclusive, so the text holds kMaxItems + 1 items, one more than allowed.
        for (std::size_t i = 0; i <= kMaxItems; ++i) {
            static const char digits[] = "0123456789ABCDEF";
            // Writes i as two hex digits, for example 26 as 1A, so no item repeats and the
            // duplicate rule stays out of play. This holds while i is below 256.
            text += std::string{digits[i / 16], digits[i % 16]} + "|";
        }
        QVERIFY(!parseFileAddress(text + "$").ok());
    }

    void writeData_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("error");
        QTest::newRow("default") << QByteArray(
                                        "SSSEEF06|110105197703152398|Mirovel|2|1|332100|20151213|$")
                                 << 6 << "";
        // An empty value is legal and counts as one, so a field can be written as blank.
        QTest::newRow("empty value") << QByteArray("SSSEEF06||$") << 1 << "";
        QTest::newRow("chinese") << QByteArray("SSSEEF06|米罗维尔|$") << 1 << "";
        QTest::newRow("no dollar") << QByteArray("SSSEEF06|a|") << 0 << "待写数据缺少结束符$";
        // The first dollar ends the text wherever it stands, so a value cannot contain one; what
        // follows is reported as surplus.
        QTest::newRow("dollar inside")
            << QByteArray("SSSEEF06|a$b|$") << 0 << "待写数据的结束符$后有多余内容";
        QTest::newRow("no values") << QByteArray("SSSEEF06|$") << 0 << "待写数据中没有数据";
        // C3 opens a two-byte UTF-8 sequence, but 28 is no continuation byte.
        QTest::newRow("not UTF-8")
            << QByteArray("SSSEEF06|\xc3\x28|$") << 0 << "待写数据不是有效的UTF-8文本";
        QTest::newRow("empty") << QByteArray("") << 0 << "待写数据为空";
    }

    void writeData()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, count);
        QFETCH(QString, error);
        const Parsed<WriteData> parsed = parseWriteData(text.toStdString());
        QCOMPARE(parsed.ok(), error.isEmpty());
        if (parsed.ok()) {
            // The good rows all name the same file, so it needs no column.
            QCOMPARE(parsed.value().file, std::string("SSSEEF06"));
            QCOMPARE(parsed.value().values.size(), std::size_t(count));
        } else {
            QVERIFY2(QString::fromStdString(parsed.error()).startsWith(error),
                     parsed.error().c_str());
        }
    }

    void amount_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qlonglong>("cents"); // -1: refused
        // A single decimal means tenths: 142.1 is 142 * 100 + 10 = 14210 cents, the same as
        // 142.10.
        QTest::newRow("one decimal") << "142.1" << 14210LL;
        QTest::newRow("two decimals") << "142.10" << 14210LL;
        QTest::newRow("whole") << "5" << 500LL;
        QTest::newRow("zero") << "0.0" << 0LL;
        QTest::newRow("leading zeros") << "0007.05" << 705LL;
        // The upper limit is 9999999.99, or 999999999 cents; the next row lies one cent above it.
        QTest::newRow("largest") << "9999999.99" << 999999999LL;
        QTest::newRow("too large") << "10000000" << -1LL;
        QTest::newRow("negative") << "-5" << -1LL;
        QTest::newRow("three decimals") << "1.005" << -1LL;
        QTest::newRow("empty") << "" << -1LL;
        QTest::newRow("point only") << "." << -1LL;
        // A point must have digits after it, so 12. is refused although 12 would pass.
        QTest::newRow("trailing point") << "12." << -1LL;
        // Digits and one point are the whole alphabet: exponents, signs and currency marks are
        // refused rather than skipped.
        QTest::newRow("exponent") << "1e3" << -1LL;
        QTest::newRow("currency") << "12元" << -1LL;
        QTest::newRow("plus") << "+5" << -1LL;
    }

    void amount()
    {
        QFETCH(QString, text);
        QFETCH(qlonglong, cents);
        const Parsed<std::int64_t> parsed = parseAmount(text.toStdString());
        // Negative amounts are themselves refused, so -1 can mark a bad row without hiding a real
        // result.
        QCOMPARE(parsed.ok(), cents >= 0);
        if (parsed.ok())
            QCOMPARE(static_cast<qlonglong>(parsed.value()), cents);
    }

    void formatAmountHasTwoDecimals()
    {
        QCOMPARE(formatAmount(14210), std::string("142.10"));
        // Below one yuan both the whole part and the tenths must be filled with zeros.
        QCOMPARE(formatAmount(5), std::string("0.05"));
        QCOMPARE(formatAmount(0), std::string("0.00"));
    }

    void time_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("default") << "20161122141314" << true;
        QTest::newRow("leap day") << "20160229000000" << true;
        QTest::newRow("no leap day") << "20150229000000" << false;
        // 1900 divides by 100 but not by 400, so it has no 29 February; 2000 in the next row
        // divides by 400 and has one.
        QTest::newRow("century no leap") << "19000229000000" << false;
        QTest::newRow("2000 leap") << "20000229235959" << true;
        QTest::newRow("month 13") << "20161322141314" << false;
        QTest::newRow("hour 24") << "20161122241314" << false;
        // Seconds stop at 59, with no allowance for a leap second.
        QTest::newRow("second 60") << "20161122141360" << false;
        QTest::newRow("day 31 in April") << "20160431000000" << false;
        QTest::newRow("short") << "2016112214131" << false;
        // The length of 14 is right, so it is the digit check that must refuse this.
        QTest::newRow("letters") << "2016112214131a" << false;
        QTest::newRow("empty") << "" << false;
    }

    void time()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(isValidTime(text.toStdString()), valid);
    }

    void debitInfo_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error");
        QTest::newRow("default") << QByteArray("142.1|142.1|20161122141314|") << "";
        QTest::newRow("amount below total") << QByteArray("100|142.1|20161122141314|") << "";
        // A zero amount is fine as long as the total is above zero.
        QTest::newRow("zero amount") << QByteArray("0.0|142.1|20161122141314|") << "";
        // The amount may equal the total, as in the default row, but not exceed it: 15000 cents
        // against 14210.
        QTest::newRow("amount above total")
            << QByteArray("150|142.1|20161122141314|") << "个交+统筹基金支付金额大于交易总金额";
        // 0 is not above 0, so the rule on the total has to catch this one.
        QTest::newRow("zero total") << QByteArray("0|0|20161122141314|") << "交易总金额必须大于0";
        QTest::newRow("negative amount")
            << QByteArray("-5|142.1|20161122141314|") << "个交+统筹基金支付金额不能为负数";
        QTest::newRow("bad total") << QByteArray("1|12元|20161122141314|") << "交易总金额格式错误";
        // Three closed fields satisfy the format, so the empty third is reported as a bad time;
        // with one bar fewer, as two rows below, it is a format error.
        QTest::newRow("empty time") << QByteArray("1|2||") << "交易时间格式错误";
        QTest::newRow("letters time") << QByteArray("1|2|abcdefghijklmn|") << "交易时间格式错误";
        QTest::newRow("two fields") << QByteArray("1|2|") << "消费信息格式错误";
        QTest::newRow("no last bar") << QByteArray("1|2|20161122141314") << "消费信息格式错误";
        QTest::newRow("four fields") << QByteArray("1|2|20161122141314|x|") << "消费信息格式错误";
        QTest::newRow("empty") << QByteArray("") << "消费信息为空";
    }

    void debitInfo()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        const Parsed<DebitInfo> parsed = parseDebitInfo(text.toStdString());
        QCOMPARE(parsed.ok(), error.isEmpty());
        if (!parsed.ok())
            QVERIFY2(QString::fromStdString(parsed.error()).startsWith(error),
                     parsed.error().c_str());
    }

    void debitInfoValues()
    {
        const Parsed<DebitInfo> parsed = parseDebitInfo("100.5|142.1|20161122141314|");
        QVERIFY(parsed.ok());
        // Amount and total differ here, unlike in the default row, so swapped fields would show.
        QCOMPARE(parsed.value().amountCents, std::int64_t(10050));
        QCOMPARE(parsed.value().totalCents, std::int64_t(14210));
        QCOMPARE(parsed.value().time, std::string("20161122141314"));
    }
};

QTEST_APPLESS_MAIN(FieldsTest)
#include "tst_fields.moc"
