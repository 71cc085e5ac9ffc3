#include "fakedriver.h"
#include "guitest.h"
#include "mainwindow.h"

#include <QComboBox>
#include <QLineEdit>
#include <QMap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// One step of a flow as an operator sees it: the button, the driver function
// it calls, the text fields it sends in argument order, the field it writes
// and the words its failure text starts with.
struct Step
{
    const char *button;
    const char *function;
    // When true, the card type goes first and the text fields move up by one argument.
    bool takesCardType;
    std::vector<const char *> inputs;
    const char *output;
    const char *failurePrefix;
    // Sent after the text fields, built from the line edits as typed.
    const char *debitInformation = nullptr;
};

// Built once, at the first call, and then shared by reference; the pointers in it refer to string
// literals and stay valid. Names are object names as set in the window, since the widgets are
// looked up by them. Within a page, the output of one entry appears among the inputs of the next,
// and aStepsTextFlowsIntoTheNextStep_data() finds its pairs through exactly these equal names.
const std::vector<Step> &steps()
{
    static const std::vector<Step> table{
        {"btn_encryption_basicinfo_readBasicInfo1",
         "iReadCardBas_HSM_Step1",
         true,
         {},
         "tedit_encryption_basicinfo_HSM1Data",
         "读基本信息1"},
        {"btn_encryption_basicinfo_encryptionCalculation",
         "iReadCardBas_HSM_Step1tostep2",
         false,
         {"tedit_encryption_basicinfo_HSM1Data"},
         "tedit_encryption_basicinfo_IADREAR",
         "加密"},
        {"btn_encryption_basicinfo_readBasicInfo2",
         "iReadCardBas_HSM_Step2",
         false,
         {"tedit_encryption_basicinfo_IADREAR"},
         "tedit_encryption_basicinfo_HSM2Result",
         "读基本信息2"},

        {"btn_encryption_readcard_readCard1",
         "iReadCard_HSM_Step1",
         true,
         {"tedit_encryption_readcard_cardCheckInfo", "tedit_encryption_readcard_address"},
         "tedit_encryption_readcard_HSM1Result",
         "读卡1"},
        {"btn_encryption_readcard_calculateAuthenticationData",
         "iReadCard_HSM_Step1tostep2",
         false,
         {"tedit_encryption_readcard_HSM1Result"},
         "tedit_encryption_readcard_HSM1ToHSM2EncryptionResult",
         "计算认证数据"},
        {"btn_encryption_readcard_readCard2",
         "iReadCard_HSM_Step2",
         false,
         {"tedit_encryption_readcard_HSM1ToHSM2EncryptionResult"},
         "tedit_encryption_readcard_outInfo",
         "读卡2"},

        {"btn_encryption_writecard_writeCard1",
         "iWriteCard_HSM_Step1",
         true,
         {"tedit_encryption_writecard_cardCheckInfo", "tedit_encryption_writecard_address"},
         "tedit_encryption_writecard_HSM1Result",
         "写卡1"},
        {"btn_encryption_writecard_calculateAuthenticationData",
         "iWriteCard_HSM_Step1tostep2",
         false,
         {"tedit_encryption_writecard_HSM1Result"},
         "tedit_encryption_writecard_HSM1ToHSM2EncryptionResult",
         "计算认证数据"},
        {"btn_encryption_writecard_writeCard2",
         "iWriteCard_HSM_Step2",
         false,
         {"tedit_encryption_writecard_HSM1ToHSM2EncryptionResult",
          "tedit_encryption_writecard_data4Write"},
         "tedit_encryption_writecard_outInfo",
         "写卡2"},

        {"btn_encryption_consume_consumerTransaction1",
         "iDoDebit_HSM_Step1",
         true,
         {"tedit_encryption_consume_cardCheckInfo"},
         "tedit_encryption_consume_HSM1Result",
         "消费交易1",
         "142.1|142.1|20161122141314|"},
        {"btn_encryption_consume_calculateMAC",
         "iDoDebit_HSM_Step1toStep2",
         false,
         {"tedit_encryption_consume_HSM1Result"},
         "tedit_encryption_consume_HSM1ToHSM2EncryptionResult",
         "计算认证数据"},
        {"btn_encryption_consume_consumerTransaction2",
         "iDoDebit_HSM_Step2",
         false,
         {"tedit_encryption_consume_HSM1ToHSM2EncryptionResult"},
         "tedit_encryption_consume_outInfo",
         "消费交易2"},

        {"btn_encryption_resetpin_resetPIN1",
         "iReloadPIN_HSM_Step1",
         true,
         {"tedit_encryption_resetpin_cardCheckInfo"},
         "tedit_encryption_resetpin_HSM1Data",
         "PIN重置1"},
        {"btn_encryption_resetpin_generatePUKAuthenticationData",
         "iReloadPIN_HSM_Step1tostep2",
         false,
         {"tedit_encryption_resetpin_HSM1Data"},
         "tedit_encryption_resetpin_HSM1ToHSM2AuthenticationData",
         "生成PUK认证数据"},
        {"btn_encryption_resetpin_resetPIN2",
         "iReloadPIN_HSM_Step2",
         false,
         {"tedit_encryption_resetpin_HSM1ToHSM2AuthenticationData"},
         "tedit_encryption_resetpin_HSM2Data",
         "PIN重置2"},
        {"btn_encryption_resetpin_calculateMAC",
         "iReloadPIN_HSM_Step2tostep3",
         false,
         {"tedit_encryption_resetpin_HSM2Data"},
         "tedit_encryption_resetpin_HSM2ToHSM3Data",
         "计算MAC数据"},
        {"btn_encryption_resetpin_resetPIN3",
         "iReloadPIN_HSM_Step3",
         false,
         {"tedit_encryption_resetpin_HSM2ToHSM3Data"},
         "tedit_encryption_resetpin_outInfo",
         "PIN重置3"},

        {"btn_encryption_unlockpin_unlockPIN1",
         "iUnblockPIN_HSM_Step1",
         true,
         {"tedit_encryption_unlockpin_cardCheckInfo"},
         "tedit_encryption_unlockpin_HSM1Data",
         "PIN解锁1"},
        {"btn_encryption_unlockpin_generatePUKAuthenticationData",
         "iUnblockPIN_HSM_Step1tostep2",
         false,
         {"tedit_encryption_unlockpin_HSM1Data"},
         "tedit_encryption_unlockpin_HSM1ToHSM2AuthenticationData",
         "生成PUK认证数据"},
        {"btn_encryption_unlockpin_unlockPIN2",
         "iUnblockPIN_HSM_Step2",
         false,
         {"tedit_encryption_unlockpin_HSM1ToHSM2AuthenticationData"},
         "tedit_encryption_unlockpin_HSM2Data",
         "PIN解锁2"},
        {"btn_encryption_unlockpin_calculateMAC",
         "iUnblockPIN_HSM_Step2tostep3",
         false,
         {"tedit_encryption_unlockpin_HSM2Data"},
         "tedit_encryption_unlockpin_HSM2ToHSM3Data",
         "计算MAC数据"},
        {"btn_encryption_unlockpin_unlockPIN3",
         "iUnblockPIN_HSM_Step3",
         false,
         {"tedit_encryption_unlockpin_HSM2ToHSM3Data"},
         "tedit_encryption_unlockpin_outInfo",
         "PIN解锁3"},
    };
    return table;
}

// A button that reads the check information for its own page. It is kept apart from Step because
// its field receives two fields picked from the answer and not the answer itself.
struct CheckInformationRead
{
    const char *button;
    const char *field;
};

// One entry for each page whose first step sends check information. The basic-information page has
// none, since its first step sends only the card type.
const std::vector<CheckInformationRead> checkInformationReads{
    {"btn_encryption_readcard_readCheckInfo", "tedit_encryption_readcard_cardCheckInfo"},
    {"btn_encryption_writecard_readCheckInfo", "tedit_encryption_writecard_cardCheckInfo"},
    {"btn_encryption_consume_readCheckInfo", "tedit_encryption_consume_cardCheckInfo"},
    {"btn_encryption_resetpin_readCheckInfo", "tedit_encryption_resetpin_cardCheckInfo"},
    {"btn_encryption_unlockpin_readCheckInfo", "tedit_encryption_unlockpin_cardCheckInfo"},
};

// Two fields, each closed by a bar, the same form that reading the check information produces.
const QString sampleCheckInformation =
    QStringLiteral("320200D1560000057E19B04C6A2D8F35|31570864X|");
const QString sampleFileAddress = QStringLiteral("SSSEEF06|08|09|0A|0B|0C|0D|$");
const QString sampleData4Write =
    QStringLiteral("SSSEEF06|110105197703152398|Mirovel|2|1|332100|20151213|$");

// A text with white space of several kinds, naming its field and position,
// and what the driver must receive of it.
QString typedInput(const char *field, int position)
{
    return QStringLiteral(" %1\n\t第%2\u3000段 ").arg(QLatin1String(field)).arg(position);
}

QByteArray sentInput(const char *field, int position)
{
    // The counterpart of typedInput() and to be changed along with it: "x" and 1 give "x第1段". The
    // field name reveals a text taken from the wrong field, the number one sent in the wrong
    // place.
    return QStringLiteral("%1第%2段").arg(QLatin1String(field)).arg(position).toUtf8();
}

QStringList changedFields(const QMap<QString, QString> &before, const QMap<QString, QString> &after)
{
    // The names come out in the map's key order, whatever order the widgets have. A field that is
    // missing from the first map is compared with an empty text.
    QStringList changed;
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        if (before.value(it.key()) != it.value())
            changed << it.key();
    }
    return changed;
}

QByteArray cleaned(const QString &text)
{
    // remove() alters the string it is called on, hence the copy. The rule is written out here and
    // not borrowed from the tested code, so that the expected value does not depend on it.
    return QString(text).remove(QRegExp(QStringLiteral("\\s"))).toUtf8();
}

} // namespace

class TestEncryptionPages : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void defaultsAfterStartUp();

    void step_data();
    void step();
    void cardStepsWithTheDefaults_data();
    void cardStepsWithTheDefaults();
    void cardTypeIsReadAtTheClick();
    void aStepsTextFlowsIntoTheNextStep_data();
    void aStepsTextFlowsIntoTheNextStep();

    void checkInformationRead_data();
    void checkInformationRead();

    void debitAmounts_data();
    void debitAmounts();

private:
    QTextEdit *textField(const char *name) const { return child<QTextEdit>(window_.get(), name); }
    void click(const char *button) const { child<QPushButton>(window_.get(), button)->click(); }
    // The direct page's drop-down, the one card-type choice of all pages.
    void chooseCardType(int code) const
    {
        child<QComboBox>(window_.get(), "cbox_common_cardType")->setCurrentIndex(code - 1);
    }

    std::unique_ptr<MainWindow> window_;
};

void TestEncryptionPages::init()
{
    FakeDriver::reset();
    window_ = std::make_unique<MainWindow>();
}

void TestEncryptionPages::cleanup()
{
    window_.reset();
}

void TestEncryptionPages::defaultsAfterStartUp()
{
    QCOMPARE(child<QTabWidget>(window_.get(), "tabw_encryption_option_root")->currentIndex(), 0);

    QWidget *pages = child<QWidget>(window_.get(), "tabw_encryption_root");
    const QMap<QString, QString> filled{
        {"tedit_encryption_readcard_cardCheckInfo", sampleCheckInformation},
        {"tedit_encryption_readcard_address", sampleFileAddress},
        {"tedit_encryption_writecard_cardCheckInfo", sampleCheckInformation},
        {"tedit_encryption_writecard_address", sampleFileAddress},
        {"tedit_encryption_writecard_data4Write", sampleData4Write},
        {"tedit_encryption_consume_cardCheckInfo", sampleCheckInformation},
        {"tedit_encryption_resetpin_cardCheckInfo", sampleCheckInformation},
        {"tedit_encryption_unlockpin_cardCheckInfo", sampleCheckInformation},
        {"ledit_encryption_consume_individualAcountTransactionAmount", "0.0"},
        {"ledit_encryption_consume_ITACF", "142.1"},
        {"ledit_encryption_consume_transactionAmount", "142.1"},
        {"ledit_encryption_consume_exchangeHour", "20161122141314"},
    };
    const QMap<QString, QString> texts = fieldTexts(pages);
    QCOMPARE(texts.size(), 34);
    for (auto it = texts.cbegin(); it != texts.cend(); ++it)
        QCOMPARE(it.key() + '=' + it.value(), it.key() + '=' + filled.value(it.key()));

    for (const QTextEdit *field : pages->findChildren<QTextEdit *>())
        QVERIFY2(!field->isReadOnly() && field->isEnabled(), qPrintable(field->objectName()));
    const QList<QPushButton *> buttons = pages->findChildren<QPushButton *>();
    QCOMPARE(buttons.size(), 27);
    for (const QPushButton *button : buttons)
        QVERIFY2(button->isEnabled(), qPrintable(button->objectName()));
    for (const QLineEdit *field : pages->findChildren<QLineEdit *>()) {
        const bool individualAmount =
            field->objectName() == "ledit_encryption_consume_individualAcountTransactionAmount";
        QCOMPARE(field->isEnabled(), !individualAmount);
    }
}

void TestEncryptionPages::step_data()
{
    QTest::addColumn<QByteArray>("button");
    QTest::addColumn<QByteArray>("function");
    QTest::addColumn<QStringList>("inputs");
    QTest::addColumn<QVariantList>("arguments");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("shown");

    for (const Step &step : steps()) {
        QStringList inputs;
        QVariantList arguments;
        // The 2 has to match the type that step() chooses before it clicks.
        if (step.takesCardType)
            arguments << 2;
        for (const char *input : step.inputs) {
            // The name is added before its position is taken from the list's size, so positions
            // start at 1, as they do in step().
            inputs << QLatin1String(input);
            arguments << sentInput(input, inputs.size());
        }
        if (step.debitInformation != nullptr)
            arguments << QByteArray(step.debitInformation);

        // Each entry of steps() gives four rows: success with and without text, and failure with a
        // negative and with a positive status.
        const auto addRow = [&](const char *outcome, int status, const QString &answer,
                                const QString &shown) {
            QTest::addRow("%s %s", step.button, outcome)
                << QByteArray(step.button) << QByteArray(step.function) << inputs << arguments
                << QByteArray(step.output) << status << answer << shown;
        };
        const QString prefix = QString::fromUtf8(step.failurePrefix);
        // The answer holds a space and a line break, and both have to be shown unchanged. White
        // space is removed when a text is sent, not when it is displayed.
        addRow("succeeds", 0, QStringLiteral("答 复\n%1").arg(step.function),
               QStringLiteral("答 复\n%1").arg(step.function));
        addRow("succeeds with no text", 0, QString(), QString());
        // For the prefix 读卡1 the field has to show 读卡1失败.status:[-3],msg:[卡 错误].
        addRow("fails", -3, QStringLiteral("卡 错误"),
               prefix + QStringLiteral("失败.status:[-3],msg:[卡 错误]"));
        addRow("fails with a positive status", 7, QString(),
               prefix + QStringLiteral("失败.status:[7],msg:[]"));
    }
}

void TestEncryptionPages::step()
{
    QFETCH(QByteArray, button);
    QFETCH(QByteArray, function);
    QFETCH(QStringList, inputs);
    QFETCH(QVariantList, arguments);
    QFETCH(QByteArray, output);
    QFETCH(int, status);
    QFETCH(QString, answer);
    QFETCH(QString, shown);

    chooseCardType(2);
    for (int i = 0; i < inputs.size(); ++i) {
        const QByteArray input = inputs[i].toLatin1();
        textField(input)->setPlainText(typedInput(input, i + 1));
    }
    textField(output)->setPlainText(QStringLiteral("上次的结果"));
    FakeDriver::setAnswer(function, status, answer.toUtf8());
    const QMap<QString, QString> before = fieldTexts(window_.get());

    click(button);

    const QVector<FakeDriver::Call> calls = FakeDriver::calls();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls[0].function, function);
    QCOMPARE(calls[0].arguments, arguments);
    const QMap<QString, QString> after = fieldTexts(window_.get());
    QCOMPARE(changedFields(before, after), QStringList{QString::fromLatin1(output)});
    QCOMPARE(after[output], shown);
}

void TestEncryptionPages::cardStepsWithTheDefaults_data()
{
    QTest::addColumn<QByteArray>("button");
    QTest::addColumn<QByteArray>("function");
    QTest::addColumn<QVariantList>("arguments");

    // On a window nobody has touched, the card type is 3 and the sample texts are sent as they
    // stand, since they contain no white space.
    const QByteArray check = sampleCheckInformation.toUtf8();
    const QByteArray address = sampleFileAddress.toUtf8();
    QTest::newRow("读基本信息1") << QByteArray("btn_encryption_basicinfo_readBasicInfo1")
                                 << QByteArray("iReadCardBas_HSM_Step1") << QVariantList{3};
    QTest::newRow("通用读卡1") << QByteArray("btn_encryption_readcard_readCard1")
                               << QByteArray("iReadCard_HSM_Step1")
                               << QVariantList{3, check, address};
    QTest::newRow("通用写卡1") << QByteArray("btn_encryption_writecard_writeCard1")
                               << QByteArray("iWriteCard_HSM_Step1")
                               << QVariantList{3, check, address};
    // The first argument comes from the calculation step before it, which has not run. The empty
    // field is sent as an empty text and the click still reaches the driver.
    QTest::newRow("通用写卡2") << QByteArray("btn_encryption_writecard_writeCard2")
                               << QByteArray("iWriteCard_HSM_Step2")
                               << QVariantList{QByteArray(), sampleData4Write.toUtf8()};
    QTest::newRow("消费交易1") << QByteArray("btn_encryption_consume_consumerTransaction1")
                               << QByteArray("iDoDebit_HSM_Step1")
                               << QVariantList{3, check, QByteArray("142.1|142.1|20161122141314|")};
    QTest::newRow("PIN重置1") << QByteArray("btn_encryption_resetpin_resetPIN1")
                              << QByteArray("iReloadPIN_HSM_Step1") << QVariantList{3, check};
    // A later step does not require the earlier ones either: it makes its call with whatever its
    // field holds, here nothing.
    QTest::newRow("PIN重置3 on a fresh page")
        << QByteArray("btn_encryption_resetpin_resetPIN3") << QByteArray("iReloadPIN_HSM_Step3")
        << QVariantList{QByteArray()};
    QTest::newRow("PIN解锁1") << QByteArray("btn_encryption_unlockpin_unlockPIN1")
                              << QByteArray("iUnblockPIN_HSM_Step1") << QVariantList{3, check};
}

void TestEncryptionPages::cardStepsWithTheDefaults()
{
    QFETCH(QByteArray, button);
    QFETCH(QByteArray, function);
    QFETCH(QVariantList, arguments);

    click(button);

    const QVector<FakeDriver::Call> calls = FakeDriver::calls();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls[0].function, function);
    QCOMPARE(calls[0].arguments, arguments);
}

void TestEncryptionPages::cardTypeIsReadAtTheClick()
{
    const QMap<QString, QString> before = fieldTexts(window_.get());
    chooseCardType(1);
    QCOMPARE(changedFields(before, fieldTexts(window_.get())), QStringList());
    click("btn_encryption_readcard_readCheckInfo");
    click("btn_encryption_unlockpin_unlockPIN1");
    chooseCardType(4);
    click("btn_encryption_basicinfo_readBasicInfo1");
    click("btn_encryption_consume_consumerTransaction1");

    const QVector<FakeDriver::Call> calls = FakeDriver::calls();
    QCOMPARE(calls.size(), 4);
    QCOMPARE(calls[0].arguments.value(0), QVariant(1));
    QCOMPARE(calls[1].arguments.value(0), QVariant(1));
    QCOMPARE(calls[2].arguments.value(0), QVariant(4));
    QCOMPARE(calls[3].arguments.value(0), QVariant(4));
}

// Pairs each button that writes a field with each step that reads the same field. That gives 5
// pairs from the check-information buttons, failure only, and 16 between steps, each with a
// failure and a success, so 37 rows. The last step of a page has no reader and gets none.
void TestEncryptionPages::aStepsTextFlowsIntoTheNextStep_data()
{
    QTest::addColumn<QByteArray>("button");
    QTest::addColumn<QByteArray>("function");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QByteArray>("nextButton");
    QTest::addColumn<QByteArray>("nextFunction");
    QTest::addColumn<int>("argument");

    // aStepsTextFlowsIntoTheNextStep() repeats this text as the driver's answer. The two have to
    // stay equal, because the expected argument is worked out from this one.
    const QString message = QStringLiteral("卡 不在\n位\t");
    // Brings both tables into one form, so that the loops below need not know which kind of button
    // wrote the field.
    struct Producer
    {
        const char *button;
        const char *function;
        const char *output;
        QString failurePrefix;
    };
    std::vector<Producer> producers;
    for (const CheckInformationRead &read : checkInformationReads)
        producers.push_back(
            {read.button, "iReadCardBas", read.field, QStringLiteral("读基本信息")});
    for (const Step &step : steps())
        producers.push_back(
            {step.button, step.function, step.output, QString::fromUtf8(step.failurePrefix)});

    for (const Producer &producer : producers) {
        for (const Step &next : steps()) {
            for (std::size_t i = 0; i < next.inputs.size(); ++i) {
                if (qstrcmp(next.inputs[i], producer.output) != 0)
                    continue;
                // Turns the place among the text fields into the place among the arguments. The
                // check information is input 0 of a card's first step but argument 1, because the
                // card type comes before it.
                const int argument = static_cast<int>(i) + (next.takesCardType ? 1 : 0);
                QTest::addRow("%s failed, then %s", producer.button, next.button)
                    << QByteArray(producer.button) << QByteArray(producer.function) << -9
                    << producer.failurePrefix +
                           QStringLiteral("失败.status:[-9],msg:[%1]").arg(message)
                    << QByteArray(next.button) << QByteArray(next.function) << argument;
                // After a successful read the field holds two picked fields and not the message,
                // so the expected text would differ. checkInformationRead() covers that case.
                if (qstrcmp(producer.function, "iReadCardBas") != 0) {
                    QTest::addRow("%s succeeded, then %s", producer.button, next.button)
                        << QByteArray(producer.button) << QByteArray(producer.function) << 0
                        << message << QByteArray(next.button) << QByteArray(next.function)
                        << argument;
                }
            }
        }
    }
}

void TestEncryptionPages::aStepsTextFlowsIntoTheNextStep()
{
    QFETCH(QByteArray, button);
    QFETCH(QByteArray, function);
    QFETCH(int, status);
    QFETCH(QString, shown);
    QFETCH(QByteArray, nextButton);
    QFETCH(QByteArray, nextFunction);
    QFETCH(int, argument);

    // Only the first button's function gets an answer here; what the second one shows is not
    // examined.
    FakeDriver::setAnswer(function, status, QStringLiteral("卡 不在\n位\t").toUtf8());
    click(button);
    click(nextButton);

    const QVector<FakeDriver::Call> calls = FakeDriver::calls();
    // Both clicks have to reach the driver, also after the first has failed. Entry 1 is then the
    // second button's call.
    QCOMPARE(calls.size(), 2);
    QCOMPARE(calls[1].function, nextFunction);
    // The message 卡 不在\n位\t has to arrive as 卡不在位, alone after a success or inside the failure
    // text after a failure.
    QCOMPARE(calls[1].arguments.value(argument).toByteArray(), cleaned(shown));
}

void TestEncryptionPages::checkInformationRead_data()
{
    QTest::addColumn<QByteArray>("button");
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("shown");

    // The cases are the same for all five buttons, so 8 of them give 40 rows. Unlike in the steps,
    // success shows the fourth and third field in that order, and a failure shows its text in the
    // same field.
    const struct
    {
        const char *name;
        int status;
        QByteArray answer;
        QString shown;
    } cases[] = {
        {"fourth field, then third", 0, "A|B|C|D|E|", QStringLiteral("D|C|")},
        {"three fields", 0, "A|B|C|", QStringLiteral("|C|")},
        {"two fields", 0, "A|B|", QStringLiteral("||")},
        {"text after the last bar", 0, "A|B|C|D|E", QStringLiteral("D|C|")},
        {"no text", 0, "", QStringLiteral("||")},
        {"a card's answer", 0, "320200|110105197703152398|卡号 9|识别码 7|Mirovel|",
         QStringLiteral("识别码 7|卡号 9|")},
        {"failure", -1, "X", QStringLiteral("读基本信息失败.status:[-1],msg:[X]")},
        {"failure, positive status", 5, "", QStringLiteral("读基本信息失败.status:[5],msg:[]")},
    };
    for (const CheckInformationRead &read : checkInformationReads) {
        for (const auto &c : cases) {
            QTest::addRow("%s %s", read.button, c.name)
                << QByteArray(read.button) << QByteArray(read.field) << c.status << c.answer
                << c.shown;
        }
    }
}

void TestEncryptionPages::checkInformationRead()
{
    QFETCH(QByteArray, button);
    QFETCH(QByteArray, field);
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    QFETCH(QString, shown);

    chooseCardType(2);
    FakeDriver::setAnswer("iReadCardBas", status, answer);
    const QMap<QString, QString> before = fieldTexts(window_.get());

    click(button);

    const QVector<FakeDriver::Call> calls = FakeDriver::calls();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls[0].function, QByteArray("iReadCardBas"));
    QCOMPARE(calls[0].arguments, QVariantList{2});
    const QMap<QString, QString> after = fieldTexts(window_.get());
    QCOMPARE(changedFields(before, after), QStringList{QString::fromLatin1(field)});
    QCOMPARE(after[field], shown);
}

void TestEncryptionPages::debitAmounts_data()
{
    QTest::addColumn<QString>("amount");
    QTest::addColumn<QString>("totalAmount");
    QTest::addColumn<QString>("time");
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<QByteArray>("debitInformation");

    // These texts appear in the step's result field in place of a driver's answer, so they are
    // compared word for word.
    const QString badAmount = QStringLiteral("个交+统筹基金支付金额包含无效字符.");
    const QString badTotal = QStringLiteral("本次交易总金额包含无效字符.");
    QTest::newRow("letters, empty total") << "abc"
                                          << ""
                                          << "20161122141314" << badAmount << QByteArray();
    QTest::newRow("empty amount") << ""
                                  << "142.1"
                                  << "20161122141314" << badAmount << QByteArray();
    // With both amounts bad, the operator sees only the refusal for the first one tested.
    QTest::newRow("both bad, the amount is tested first")
        << "12元"
        << "abc"
        << "20161122141314" << badAmount << QByteArray();
    QTest::newRow("currency sign in the total") << "142.1"
                                                << "12元"
                                                << "20161122141314" << badTotal << QByteArray();
    QTest::newRow("negative and zero, letters for a time")
        << "-5"
        << "0.0"
        << "abc" << QString() << QByteArray("-5|0.0|abc|");
    // 200 against a total of 100 passes, and an empty time leaves an empty field between its bars:
    // "200|100||".
    QTest::newRow("amount above the total, empty time")
        << "200"
        << "100"
        << "" << QString() << QByteArray("200|100||");
    // Line edits are not cleaned like the text fields. The spaces do not keep an amount from
    // counting as a number, and they are sent along with it.
    QTest::newRow("sent as typed, spaces included")
        << " 1.5"
        << "2 "
        << "2016 1122" << QString() << QByteArray(" 1.5|2 |2016 1122|");
}

void TestEncryptionPages::debitAmounts()
{
    QFETCH(QString, amount);
    QFETCH(QString, totalAmount);
    QFETCH(QString, time);
    QFETCH(QString, refusal);
    QFETCH(QByteArray, debitInformation);

    child<QLineEdit>(window_.get(), "ledit_encryption_consume_ITACF")->setText(amount);
    child<QLineEdit>(window_.get(), "ledit_encryption_consume_transactionAmount")
        ->setText(totalAmount);
    child<QLineEdit>(window_.get(), "ledit_encryption_consume_exchangeHour")->setText(time);
    child<QLineEdit>(window_.get(), "ledit_encryption_consume_individualAcountTransactionAmount")
        ->setText(QStringLiteral("not a number"));
    textField("tedit_encryption_consume_HSM1Result")->setPlainText(QStringLiteral("上次的结果"));
    FakeDriver::setAnswer("iDoDebit_HSM_Step1", 0, "HSM1");
    const QMap<QString, QString> before = fieldTexts(window_.get());

    click("btn_encryption_consume_consumerTransaction1");

    const QMap<QString, QString> after = fieldTexts(window_.get());
    QCOMPARE(changedFields(before, after), QStringList{"tedit_encryption_consume_HSM1Result"});
    if (!refusal.isEmpty()) {
        QVERIFY(FakeDriver::calls().isEmpty());
        QCOMPARE(after["tedit_encryption_consume_HSM1Result"], refusal);
        return;
    }
    const QVector<FakeDriver::Call> calls = FakeDriver::calls();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls[0].function, QByteArray("iDoDebit_HSM_Step1"));
    QCOMPARE(calls[0].arguments.value(2).toByteArray(), debitInformation);
    QCOMPARE(after["tedit_encryption_consume_HSM1Result"], QStringLiteral("HSM1"));
}

// The generated .moc file is included last because it needs the complete definition of the
// Q_OBJECT class above.
QTEST_MAIN(TestEncryptionPages)
#include "tst_encryptionpages.moc"
