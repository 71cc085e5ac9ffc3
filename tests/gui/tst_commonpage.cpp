#include "fakedriver.h"
#include "guitest.h"
#include "mainwindow.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QMap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

#include <memory>

namespace {

// Two values, each closed by a bar. A basic-information read writes the same form, its answer's
// fourth field first and then its third.
const QString kCheckInformation = QStringLiteral("320200D1560000057E19B04C6A2D8F35|31570864X|");
const QString kFileAddress = QStringLiteral("SSSEEF06|08|09|0A|0B|0C|0D|$");
const QString kDataToWrite =
    QStringLiteral("SSSEEF06|110105197703152398|Mirovel|2|1|332100|20151213|$");
// No field holds this text. It is joined from ledit_common_ITACF, ledit_common_transactionAmount
// and ledit_common_exchangeHour, each followed by a bar.
const QString kDebitInformation = QStringLiteral("142.1|142.1|20161122141314|");

// The driver gets the number the item starts with, which is its index plus one. The order here is
// therefore part of what is tested.
const QStringList kCardTypes{QStringLiteral("1-对接触卡"), QStringLiteral("2-对非接卡"),
                             QStringLiteral("3-自动寻卡\uFF0C接触卡优先"),
                             QStringLiteral("4-自动寻卡\uFF0C非接卡优先")};
const QStringList kCertificationTypes{QStringLiteral("1-认证PIN"), QStringLiteral("2-认证RK密钥")};

// The words open the result text and are not always the button's caption: iReadCard reports 读卡
// while its button says 通用读卡.
struct Operation
{
    const char *button;
    QByteArray function;
    QString words;
};

// The page's buttons in the order of their grid rows.
const QVector<Operation> kOperations{
    {"btn_common_readBasicInfomation", "iReadCardBas", QStringLiteral("读基本信息")},
    {"btn_common_readCard", "iReadCard", QStringLiteral("读卡")},
    {"btn_common_writeCard", "iWriteCard", QStringLiteral("写卡")},
    {"btn_common_readConsumerTransaction", "iReadDebitRecord", QStringLiteral("读取消费交易")},
    {"btn_common_consumerTransaction", "iDoDebit", QStringLiteral("消费交易")},
    {"btn_common_checkPIN", "iVerifyPIN", QStringLiteral("校验PIN")},
    {"btn_common_modifyPIN", "iChangePIN", QStringLiteral("修改PIN")},
    {"btn_common_resetPIN", "iReloadPIN", QStringLiteral("重置PIN")},
    {"btn_common_unlockPIN", "iUnblockPIN", QStringLiteral("解锁PIN")},
};

// Texts as UTF-8 bytes, the form in which the fake records them, so that expected and recorded
// argument lists can be compared directly.
QVariant bytes(const QString &text)
{
    return text.toUtf8();
}

// What the operator sees on the page, one "name: value" line per field,
// so that a failed comparison names the field that changed.
using PageState = QMap<QString, QString>;

// Reads only the widgets under tabw_common_root. Line edits and buttons also add an "enabled"
// entry, so a control that a click leaves disabled shows up in the comparison. The map sorts by
// name, so the order in which the widgets are found does not matter.
PageState pageState(const QWidget *window)
{
    const QWidget *page = child<QWidget>(window, "tabw_common_root");
    PageState state;
    for (const QPlainTextEdit *field : page->findChildren<QPlainTextEdit *>())
        state.insert(field->objectName(), field->toPlainText());
    for (const QLineEdit *field : page->findChildren<QLineEdit *>()) {
        state.insert(field->objectName(), field->text());
        state.insert(field->objectName() + QStringLiteral(" enabled"),
                     field->isEnabled() ? QStringLiteral("yes") : QStringLiteral("no"));
    }
    for (const QComboBox *list : page->findChildren<QComboBox *>())
        state.insert(list->objectName(), list->currentText());
    for (const QPushButton *button : page->findChildren<QPushButton *>())
        state.insert(button->objectName() + QStringLiteral(" enabled"),
                     button->isEnabled() ? QStringLiteral("yes") : QStringLiteral("no"));
    return state;
}

// QCOMPARE of two string lists prints the first pair that differs, which here is a line with the
// field's name and its value.
QStringList lines(const PageState &state)
{
    QStringList result;
    for (auto it = state.cbegin(); it != state.cend(); ++it)
        result << it.key() + QStringLiteral(": ") + it.value();
    return result;
}

} // namespace

class TestCommonPage : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startsWithTheSampleDefaults();

    void sendsTheFieldsAtTheClick_data();
    void sendsTheFieldsAtTheClick();

    void resultTexts_data();
    void resultTexts();

    void debitAmountsAreTestedBeforeTheCall_data();
    void debitAmountsAreTestedBeforeTheCall();

    void chosenCardTypeReachesEveryCardFunction_data();
    void chosenCardTypeReachesEveryCardFunction();
    void certificationTypeChangesOnlyTheCardRead();

    void failedBasicReadEmptiesTheCheckInformationBeforeTheOutput();
    void basicReadFeedsTheNextCall();

private:
    QPlainTextEdit *output() const
    {
        return child<QPlainTextEdit>(window_.get(), "tedit_common_outData");
    }
    void click(const char *button) { child<QPushButton>(window_.get(), button)->click(); }
    void clickAll()
    {
        for (const Operation &operation : kOperations)
            click(operation.button);
    }

    std::unique_ptr<MainWindow> window_;
};

void TestCommonPage::init()
{
    FakeDriver::reset();
    window_ = std::make_unique<MainWindow>();
}

void TestCommonPage::cleanup()
{
    window_.reset();
}

void TestCommonPage::startsWithTheSampleDefaults()
{
    const PageState state = pageState(window_.get());
    QCOMPARE(state.value("tedit_common_fileAddress"), kFileAddress);
    QCOMPARE(state.value("tedit_common_fileData4Write"), kDataToWrite);
    QCOMPARE(state.value("tedit_common_cardBasicData"), kCheckInformation);
    QCOMPARE(state.value("tedit_common_outData"), QString());
    QCOMPARE(state.value("ledit_common_individualAccountTransactionAmount"), QStringLiteral("0.0"));
    QCOMPARE(state.value("ledit_common_ITACF"), QStringLiteral("142.1"));
    QCOMPARE(state.value("ledit_common_transactionAmount"), QStringLiteral("142.1"));
    QCOMPARE(state.value("ledit_common_exchangeHour"), QStringLiteral("20161122141314"));

    QStringList disabled;
    for (auto it = state.cbegin(); it != state.cend(); ++it) {
        if (it.key().endsWith(QStringLiteral(" enabled")) && it.value() == QStringLiteral("no"))
            disabled << it.key();
    }
    QCOMPARE(disabled, QStringList{QStringLiteral(
                           "ledit_common_individualAccountTransactionAmount enabled")});

    auto *cardType = child<QComboBox>(window_.get(), "cbox_common_cardType");
    auto *certificationType = child<QComboBox>(window_.get(), "cbox_common_certificationType");
    QStringList cardTypes, certificationTypes;
    for (int i = 0; i < cardType->count(); ++i)
        cardTypes << cardType->itemText(i);
    for (int i = 0; i < certificationType->count(); ++i)
        certificationTypes << certificationType->itemText(i);
    QCOMPARE(cardTypes, kCardTypes);
    QCOMPARE(certificationTypes, kCertificationTypes);
    QCOMPARE(cardType->currentText(), kCardTypes[2]);
    QCOMPARE(certificationType->currentText(), kCertificationTypes[0]);
    QVERIFY(!cardType->isEditable());
    QVERIFY(!certificationType->isEditable());

    const QStringList captions{"读基本信息", "通用读卡", "通用写卡", "读取消费交易", "消费交易",
                               "校验PIN",    "修改 PIN", "重置PIN",  "解锁PIN"};
    auto *group = child<QGroupBox>(window_.get(), "gb_common_option");
    QCOMPARE(group->findChildren<QPushButton *>().size(), kOperations.size());
    for (int i = 0; i < kOperations.size(); ++i)
        QCOMPARE(child<QPushButton>(group, kOperations[i].button)->text(), captions[i]);
}

// The index columns are positions in the combo boxes and the expected arguments hold the codes,
// one higher: position 2 is sent as 3. The edits map a field's object name to the text put into it
// before the click.
void TestCommonPage::sendsTheFieldsAtTheClick_data()
{
    QTest::addColumn<QByteArray>("button");
    QTest::addColumn<int>("cardTypeIndex");
    QTest::addColumn<int>("certificationTypeIndex");
    QTest::addColumn<QVariantMap>("edits");
    QTest::addColumn<QByteArray>("function");
    QTest::addColumn<QVariantList>("arguments");

    // An empty map changes no field, so these rows send the texts the form starts with.
    const QVariantMap defaults;
    QTest::newRow("读基本信息, defaults")
        << QByteArray("btn_common_readBasicInfomation") << 2 << 0 << defaults
        << QByteArray("iReadCardBas") << QVariantList{3};
    // The one function that also takes the certification type: card type 3, certification type 1,
    // then the check information and the file address.
    QTest::newRow("通用读卡, defaults")
        << QByteArray("btn_common_readCard") << 2 << 0 << defaults << QByteArray("iReadCard")
        << QVariantList{3, 1, bytes(kCheckInformation), bytes(kFileAddress)};
    QTest::newRow("通用写卡, defaults")
        << QByteArray("btn_common_writeCard") << 2 << 0 << defaults << QByteArray("iWriteCard")
        << QVariantList{3, bytes(kCheckInformation), bytes(kFileAddress), bytes(kDataToWrite)};
    QTest::newRow("读取消费交易, defaults")
        << QByteArray("btn_common_readConsumerTransaction") << 2 << 0 << defaults
        << QByteArray("iReadDebitRecord") << QVariantList{3};
    // Two texts go out here: the check information as it stands in its field, and the debit
    // information joined from three line edits.
    QTest::newRow("消费交易, defaults")
        << QByteArray("btn_common_consumerTransaction") << 2 << 0 << defaults
        << QByteArray("iDoDebit")
        << QVariantList{3, bytes(kCheckInformation), bytes(kDebitInformation)};
    QTest::newRow("校验PIN, defaults") << QByteArray("btn_common_checkPIN") << 2 << 0 << defaults
                                       << QByteArray("iVerifyPIN") << QVariantList{3};
    QTest::newRow("修改 PIN, defaults") << QByteArray("btn_common_modifyPIN") << 2 << 0 << defaults
                                        << QByteArray("iChangePIN") << QVariantList{3};
    QTest::newRow("重置PIN, defaults")
        << QByteArray("btn_common_resetPIN") << 2 << 0 << defaults << QByteArray("iReloadPIN")
        << QVariantList{3, bytes(kCheckInformation)};
    QTest::newRow("解锁PIN, defaults")
        << QByteArray("btn_common_unlockPIN") << 2 << 0 << defaults << QByteArray("iUnblockPIN")
        << QVariantList{3, bytes(kCheckInformation)};

    // White space typed anywhere in a text field, the ideographic and the
    // no-break space inside a value included, never reaches the driver; the
    // line edits go as typed. The certification type is RK key throughout.
    const QVariantMap edited{
        {"tedit_common_cardBasicData", QStringLiteral(" 0A1B\u00A0C2|\n31 57X|\t")},
        {"tedit_common_fileAddress", QStringLiteral("SSSEEF05|\r\n01|\u300002|$ ")},
        {"tedit_common_fileData4Write", QStringLiteral("SSSEEF05|张 三|王\u3000五\u00A0六|$\n")},
        {"ledit_common_individualAccountTransactionAmount", QStringLiteral("999")},
        {"ledit_common_ITACF", QStringLiteral("0.0")},
        {"ledit_common_transactionAmount", QStringLiteral("142.10")},
        {"ledit_common_exchangeHour", QStringLiteral(" 2016 1122 ")},
    };
    // What is left of the edited check information: the spaces around it, the no-break space after
    // 0A1B, the line break, the space inside 31 57X and the tab are gone.
    const QByteArray checkInformation = "0A1BC2|3157X|";
    const QByteArray fileAddress = "SSSEEF05|01|02|$";
    QTest::newRow("读基本信息, edited") << QByteArray("btn_common_readBasicInfomation") << 0 << 1
                                        << edited << QByteArray("iReadCardBas") << QVariantList{1};
    QTest::newRow("通用读卡, edited")
        << QByteArray("btn_common_readCard") << 1 << 1 << edited << QByteArray("iReadCard")
        << QVariantList{2, 2, checkInformation, fileAddress};
    // White space goes from inside a value as well: 张 三 is sent as 张三, and the value with two
    // special spaces as 王五六.
    QTest::newRow("通用写卡, edited")
        << QByteArray("btn_common_writeCard") << 3 << 1 << edited << QByteArray("iWriteCard")
        << QVariantList{4, checkInformation, fileAddress, bytes("SSSEEF05|张三|王五六|$")};
    QTest::newRow("读取消费交易, edited")
        << QByteArray("btn_common_readConsumerTransaction") << 0 << 1 << edited
        << QByteArray("iReadDebitRecord") << QVariantList{1};
    // The line edits keep their trailing zero and their spaces, so " 2016 1122 " arrives whole.
    // The 999 put into ledit_common_individualAccountTransactionAmount appears nowhere in the
    // call.
    QTest::newRow("消费交易, edited")
        << QByteArray("btn_common_consumerTransaction") << 1 << 1 << edited
        << QByteArray("iDoDebit")
        << QVariantList{2, checkInformation, QByteArray("0.0|142.10| 2016 1122 |")};
    QTest::newRow("校验PIN, edited") << QByteArray("btn_common_checkPIN") << 3 << 1 << edited
                                     << QByteArray("iVerifyPIN") << QVariantList{4};
    QTest::newRow("修改 PIN, edited") << QByteArray("btn_common_modifyPIN") << 1 << 1 << edited
                                      << QByteArray("iChangePIN") << QVariantList{2};
    QTest::newRow("重置PIN, edited")
        << QByteArray("btn_common_resetPIN") << 0 << 1 << edited << QByteArray("iReloadPIN")
        << QVariantList{1, checkInformation};
    QTest::newRow("解锁PIN, edited")
        << QByteArray("btn_common_unlockPIN") << 3 << 1 << edited << QByteArray("iUnblockPIN")
        << QVariantList{4, checkInformation};
    // An empty field is still sent as a text of length zero. A null pointer would have been
    // recorded as an invalid QVariant.
    QTest::newRow("解锁PIN, empty check information")
        << QByteArray("btn_common_unlockPIN") << 2 << 0
        << QVariantMap{{"tedit_common_cardBasicData", QString()}} << QByteArray("iUnblockPIN")
        << QVariantList{3, QByteArray("")};
    // A field of nothing but white space has to give the same arguments as an empty one.
    QTest::newRow("通用读卡, only white space")
        << QByteArray("btn_common_readCard") << 2 << 0
        << QVariantMap{{"tedit_common_cardBasicData", QStringLiteral(" \n\u3000")},
                       {"tedit_common_fileAddress", QStringLiteral("\t")}}
        << QByteArray("iReadCard") << QVariantList{3, 1, QByteArray(""), QByteArray("")};
}

void TestCommonPage::sendsTheFieldsAtTheClick()
{
    QFETCH(QByteArray, button);
    QFETCH(int, cardTypeIndex);
    QFETCH(int, certificationTypeIndex);
    QFETCH(QVariantMap, edits);
    QFETCH(QByteArray, function);
    QFETCH(QVariantList, arguments);

    child<QComboBox>(window_.get(), "cbox_common_cardType")->setCurrentIndex(cardTypeIndex);
    child<QComboBox>(window_.get(), "cbox_common_certificationType")
        ->setCurrentIndex(certificationTypeIndex);
    for (auto it = edits.cbegin(); it != edits.cend(); ++it)
        setFieldText(window_.get(), it.key(), it.value().toString());
    PageState typed = pageState(window_.get());

    click(button.constData());

    QCOMPARE(FakeDriver::calls().size(), 1);
    QCOMPARE(FakeDriver::calls()[0].function, function);
    QCOMPARE(FakeDriver::calls()[0].arguments, arguments);

    // Every field keeps what was typed, white space included; only the
    // output and, after a basic-information read, the check information change.
    PageState after = pageState(window_.get());
    typed.remove("tedit_common_outData");
    after.remove("tedit_common_outData");
    if (function == "iReadCardBas") {
        typed.remove("tedit_common_cardBasicData");
        after.remove("tedit_common_cardBasicData");
    }
    QCOMPARE(lines(after), lines(typed));
}

void TestCommonPage::resultTexts_data()
{
    QTest::addColumn<QByteArray>("button");
    QTest::addColumn<QByteArray>("function");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("checkInformation");

    // Two rows for each button. The answer a|b|c|d|e| tells the fields apart, so a successful
    // basic read has to leave d|c| in the check information, the fourth field before the third.
    // The other buttons must not touch it.
    for (const Operation &operation : kOperations) {
        const bool readsBasicInformation = operation.function == "iReadCardBas";
        QTest::addRow("%s, success", operation.button)
            << QByteArray(operation.button) << operation.function << 0 << QByteArray("a|b|c|d|e|")
            << operation.words + QStringLiteral("成功.data:[a|b|c|d|e|]")
            << (readsBasicInformation ? QStringLiteral("d|c|") : kCheckInformation);
        QTest::addRow("%s, failure", operation.button)
            << QByteArray(operation.button) << operation.function << -1 << QByteArray("err")
            << operation.words + QStringLiteral("失败.status:[-1],msg:[err]")
            << (readsBasicInformation ? QString() : kCheckInformation);
    }
    // The brackets are shown even when there is nothing to put between them.
    QTest::newRow("校验PIN, success with an empty answer")
        << QByteArray("btn_common_checkPIN") << QByteArray("iVerifyPIN") << 0 << QByteArray()
        << QStringLiteral("校验PIN成功.data:[]") << kCheckInformation;
    // Only status 0 counts as success; a positive status is a failure just like a negative one.
    QTest::newRow("修改 PIN, positive status")
        << QByteArray("btn_common_modifyPIN") << QByteArray("iChangePIN") << 5
        << QByteArray("卡片已锁") << QStringLiteral("修改PIN失败.status:[5],msg:[卡片已锁]")
        << kCheckInformation;
    // Missing fields count as empty, but their bars are still written, which gives the two bars.
    QTest::newRow("读基本信息, success with an empty answer")
        << QByteArray("btn_common_readBasicInfomation") << QByteArray("iReadCardBas") << 0
        << QByteArray() << QStringLiteral("读基本信息成功.data:[]") << QStringLiteral("||");
    // The status decides, not the look of the answer: its four fields would give d|c|, yet the
    // check information is emptied.
    QTest::newRow("读基本信息, failure with a field string")
        << QByteArray("btn_common_readBasicInfomation") << QByteArray("iReadCardBas") << 2
        << QByteArray("a|b|c|d|") << QStringLiteral("读基本信息失败.status:[2],msg:[a|b|c|d|]")
        << QString();
}

void TestCommonPage::resultTexts()
{
    QFETCH(QByteArray, button);
    QFETCH(QByteArray, function);
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    QFETCH(QString, shown);
    QFETCH(QString, checkInformation);

    output()->setPlainText(QStringLiteral("前一次的结果"));
    PageState expected = pageState(window_.get());
    expected["tedit_common_outData"] = shown;
    expected["tedit_common_cardBasicData"] = checkInformation;
    FakeDriver::setAnswer(function, status, answer);

    click(button.constData());

    QCOMPARE(FakeDriver::calls().size(), 1);
    QCOMPARE(lines(pageState(window_.get())), lines(expected));
}

// The first column goes into ledit_common_ITACF and the second into
// ledit_common_transactionAmount. The third is the joined text the driver should get, the fourth
// what the page shows.
void TestCommonPage::debitAmountsAreTestedBeforeTheCall_data()
{
    QTest::addColumn<QString>("amount");
    QTest::addColumn<QString>("totalAmount");
    QTest::addColumn<QByteArray>("debitInformation"); // empty: no call
    QTest::addColumn<QString>("shown");

    const QString amountRefused = QStringLiteral("个交+统筹基金支付金额包含无效字符.");
    const QString totalRefused = QStringLiteral("本次交易总金额包含无效字符.");
    const QString sent = QStringLiteral("消费交易成功.data:[]");

    // Letters, an empty text and a number followed by a currency sign are all refused, with a
    // message naming the field at fault.
    QTest::newRow("amount of letters") << "abc"
                                       << "142.1" << QByteArray() << amountRefused;
    QTest::newRow("empty amount") << ""
                                  << "142.1" << QByteArray() << amountRefused;
    QTest::newRow("total with a currency sign") << "142.1"
                                                << "12元" << QByteArray() << totalRefused;
    QTest::newRow("empty total") << "142.1"
                                 << "" << QByteArray() << totalRefused;
    // The amount is tested first and the test stops there, so the total's message never appears.
    QTest::newRow("both bad: only the amount is named") << "abc"
                                                        << "" << QByteArray() << amountRefused;
    QTest::newRow("zero") << "0.0"
                          << "0.0" << QByteArray("0.0|0.0|20161122141314|") << sent;
    // The test asks only whether the text is a number; sign and size are not judged.
    QTest::newRow("negative") << "-5"
                              << "142.1" << QByteArray("-5|142.1|20161122141314|") << sent;
    // The typed text itself goes out. Turning the number back into text could lose the trailing
    // zero.
    QTest::newRow("not reformatted")
        << "142.10"
        << "142.10" << QByteArray("142.10|142.10|20161122141314|") << sent;
    // The two numbers are not compared with each other.
    QTest::newRow("amount above the total")
        << "200"
        << "142.1" << QByteArray("200|142.1|20161122141314|") << sent;
}

void TestCommonPage::debitAmountsAreTestedBeforeTheCall()
{
    QFETCH(QString, amount);
    QFETCH(QString, totalAmount);
    QFETCH(QByteArray, debitInformation);
    QFETCH(QString, shown);

    setFieldText(window_.get(), "ledit_common_ITACF", amount);
    setFieldText(window_.get(), "ledit_common_transactionAmount", totalAmount);
    PageState expected = pageState(window_.get());
    expected["tedit_common_outData"] = shown;

    click("btn_common_consumerTransaction");

    if (debitInformation.isEmpty()) {
        QVERIFY(FakeDriver::calls().isEmpty());
    } else {
        QCOMPARE(FakeDriver::calls().size(), 1);
        QCOMPARE(FakeDriver::calls()[0].function, QByteArray("iDoDebit"));
        QCOMPARE(FakeDriver::calls()[0].arguments,
                 (QVariantList{3, bytes(kCheckInformation), debitInformation}));
    }
    QCOMPARE(lines(pageState(window_.get())), lines(expected));
}

void TestCommonPage::chosenCardTypeReachesEveryCardFunction_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("code");

    // The code follows from the position: item 0 is sent as 1 and item 3 as 4.
    for (int index = 0; index < kCardTypes.size(); ++index)
        QTest::newRow(qPrintable(kCardTypes[index])) << index << index + 1;
}

void TestCommonPage::chosenCardTypeReachesEveryCardFunction()
{
    QFETCH(int, index);
    QFETCH(int, code);

    child<QComboBox>(window_.get(), "cbox_common_cardType")->setCurrentIndex(index);
    clickAll();

    const QVector<FakeDriver::Call> calls = FakeDriver::calls();
    QCOMPARE(calls.size(), kOperations.size());
    for (int i = 0; i < calls.size(); ++i) {
        QCOMPARE(calls[i].function, kOperations[i].function);
        QCOMPARE(calls[i].arguments.value(0), QVariant(code));
    }
}

void TestCommonPage::certificationTypeChangesOnlyTheCardRead()
{
    // An answer that leaves the check information as it was, so that both
    // rounds send the same fields.
    FakeDriver::setAnswer("iReadCardBas", 0,
                          "320200|110105197703152398|31570864X|320200D1560000057E19B04C6A2D8F35|");
    clickAll();
    QVector<FakeDriver::Call> expected = FakeDriver::calls();

    FakeDriver::reset();
    FakeDriver::setAnswer("iReadCardBas", 0,
                          "320200|110105197703152398|31570864X|320200D1560000057E19B04C6A2D8F35|");
    child<QComboBox>(window_.get(), "cbox_common_certificationType")->setCurrentIndex(1);
    clickAll();

    const QVector<FakeDriver::Call> calls = FakeDriver::calls();
    QCOMPARE(calls.size(), expected.size());
    for (int i = 0; i < calls.size(); ++i) {
        if (calls[i].function == "iReadCard") {
            QCOMPARE(expected[i].arguments.value(1), QVariant(1));
            expected[i].arguments[1] = 2;
        }
        QCOMPARE(calls[i].function, expected[i].function);
        QCOMPARE(calls[i].arguments, expected[i].arguments);
    }
}

void TestCommonPage::failedBasicReadEmptiesTheCheckInformationBeforeTheOutput()
{
    auto *checkInformation = child<QPlainTextEdit>(window_.get(), "tedit_common_cardBasicData");
    QStringList written;
    connect(checkInformation, &QPlainTextEdit::textChanged, this, [&] {
        written << QStringLiteral("check information: ") + checkInformation->toPlainText();
    });
    connect(output(), &QPlainTextEdit::textChanged, this,
            [&] { written << QStringLiteral("output: ") + output()->toPlainText(); });
    FakeDriver::setAnswer("iReadCardBas", -1, "无卡");

    click("btn_common_readBasicInfomation");
    QCOMPARE(written,
             (QStringList{QStringLiteral("check information: "),
                          QStringLiteral("output: 读基本信息失败.status:[-1],msg:[无卡]")}));

    FakeDriver::reset();
    click("btn_common_readCard");
    QCOMPARE(FakeDriver::callsTo("iReadCard").size(), 1);
    QCOMPARE(FakeDriver::callsTo("iReadCard")[0].arguments,
             (QVariantList{3, 1, QByteArray(""), bytes(kFileAddress)}));
}

void TestCommonPage::basicReadFeedsTheNextCall()
{
    FakeDriver::setAnswer("iReadCardBas", 0, "320200|110105|88888888X|ABCDEF0123456789|张三|");
    click("btn_common_readBasicInfomation");
    QCOMPARE(child<QPlainTextEdit>(window_.get(), "tedit_common_cardBasicData")->toPlainText(),
             QStringLiteral("ABCDEF0123456789|88888888X|"));
    QCOMPARE(
        output()->toPlainText(),
        QStringLiteral("读基本信息成功.data:[320200|110105|88888888X|ABCDEF0123456789|张三|]"));

    click("btn_common_resetPIN");
    QCOMPARE(FakeDriver::callsTo("iReloadPIN").size(), 1);
    QCOMPARE(FakeDriver::callsTo("iReloadPIN")[0].arguments,
             (QVariantList{3, QByteArray("ABCDEF0123456789|88888888X|")}));
}

QTEST_MAIN(TestCommonPage)
#include "tst_commonpage.moc"
