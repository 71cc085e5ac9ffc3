// The window on the simulated card: every flow clicked from top to bottom,
// checking the final field and that the card itself changed.
#include "guitest.h"
#include "mainwindow.h"
#include "simulator/simulatorenvironment.h"

#include "cardimage.h"
#include "status.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

#include <fstream>
#include <memory>

namespace {

// Clicks the window's buttons against a simulated card and reads the results back from its text
// fields. Before each test, init writes a fresh card image, points the simulator's environment
// variable at it and opens a window; a test that needs another card calls useImage again before
// its first click. Flows of several steps pass their data from one step to the next through the
// fields, so the order of clicks matters, and an edited or outdated field has to make a later card
// step fail. Many tests finish with a read or PIN check on the direct page to see what the card
// now holds.
constexpr char kCheckInfo[] = "320200D1560000057E19B04C6A2D8F35|31570864X|";
// The read items of the default card, expected alike from the direct read and from the two-step
// read with encryption.
constexpr char kItems[] = "110105197703152398|Mirovel|2|1|332100|20151213|";

// The text is parsed anew on each call, so a test can change its document without touching another
// test's.
sim::Json defaultDocument()
{
    return sim::Json::parse(sim::defaultImageText());
}

} // namespace

class EndToEndTest : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Qt Test runs all tests on one object, so the count goes on from test to test. The image made
    // by init and one made later in the same test therefore get different paths.
    int images = 0;
    // Declared after dir, so it is destroyed before the directory that holds the card images.
    std::unique_ptr<MainWindow> window;

    // The simulator takes a card image whose path it has not seen as a new
    // card, so every test starts on a fresh one.
    std::string useImage(const sim::Json &document)
    {
        const std::string path = dir.filePath(QString("card%1.json").arg(++images)).toStdString();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the environment variable names it.
        std::ofstream(path) << document.dump(2);
        qputenv(sim::kCardVariable, QByteArray::fromStdString(path));
        return path;
    }

    // The new window is built before the assignment destroys an old one. A test that must not have
    // both at once resets window first.
    void openWindow()
    {
        window = std::make_unique<MainWindow>();
        window->show();
    }

    // These three look the widget up by name in the current window, so openWindow must have run.
    void click(const QString &button) { clickButton(window.get(), button); }
    QString text(const QString &field) const { return fieldText(window.get(), field); }
    void setText(const QString &field, const QString &value)
    {
        setFieldText(window.get(), field, value);
    }

    // Clicks the buttons in order; each must leave its field without a failure text.
    void runFlow(const QList<QPair<const char *, const char *>> &steps)
    {
        // A failed QVERIFY2 returns from runFlow only. The failure is recorded and the remaining
        // steps are dropped, but the calling test carries on with its next line.
        for (const auto &[button, field] : steps) {
            click(button);
            QVERIFY2(!text(field).contains("失败"),
                     qPrintable(QString(button) + ": " + text(field)));
        }
    }

    // The buttons of the direct page share one output field, so the text has to be taken before
    // the next click replaces it.
    QString direct(const char *button)
    {
        click(button);
        return text("tedit_common_outData");
    }

private slots:
    // Faults set in the environment are cleared and the image is in place before the window
    // exists, so no test inherits the setup of another.
    void init()
    {
        qunsetenv(sim::kFaultsVariable);
        useImage(defaultDocument());
        openWindow();
    }

    // Qt Test calls this after a failed test too, so a window does not outlive its test.
    void cleanup() { window.reset(); }

    void directPage()
    {
        QCOMPARE(direct("btn_common_readBasicInfomation"),
                 QString("读基本信息成功.data:[320200|110105197703152398|31570864X|"
                         "320200D1560000057E19B04C6A2D8F35|Mirovel|0081E1C09041D5A8A31900053202|"
                         "3.00|20151213|20251213|]"));
        // The read also fills the check info field, with the items in another order: the answer
        // has 31570864X third and the long code fourth, while the field starts with the code.
        QCOMPARE(text("tedit_common_cardBasicData"), QString(kCheckInfo));
        QCOMPARE(direct("btn_common_readCard"), QString("读卡成功.data:[%1]").arg(kItems));

        // Six values follow the file name, and the answer lists the six items 08 to 0D, one for
        // each value. The name comes back without its space.
        setText("tedit_common_fileData4Write",
                "SSSEEF06|110105197703152398|Zhang San|1|1|320200|19770315|$");
        QCOMPARE(direct("btn_common_writeCard"),
                 QString("写卡成功.data:[SSSEEF06|08|09|0A|0B|0C|0D|]"));
        QCOMPARE(direct("btn_common_readCard"),
                 QString("读卡成功.data:[110105197703152398|ZhangSan|1|1|320200|19770315|]"));

        // The record is empty first, so the one read after the transaction can only come from it.
        QCOMPARE(direct("btn_common_readConsumerTransaction"), QString("读取消费交易成功.data:[]"));
        QCOMPARE(direct("btn_common_consumerTransaction"),
                 QString("消费交易成功.data:[00000001|]"));
        QCOMPARE(direct("btn_common_readConsumerTransaction"),
                 QString("读取消费交易成功.data:[00000001|20161122141314|142.10|142.10|]"));

        // The four PIN operations run on one card, each leaving it in a state in which the next
        // still succeeds.
        QCOMPARE(direct("btn_common_checkPIN"), QString("校验PIN成功.data:[PIN正确]"));
        QCOMPARE(direct("btn_common_modifyPIN"), QString("修改PIN成功.data:[PIN已修改]"));
        QCOMPARE(direct("btn_common_resetPIN"), QString("重置PIN成功.data:[PIN已重置]"));
        QCOMPARE(direct("btn_common_unlockPIN"), QString("解锁PIN成功.data:[PIN已解锁]"));
    }

    void directPageFailures()
    {
        // The last character of the card number is changed from X to Y, so the check info no
        // longer matches the card.
        setText("tedit_common_cardBasicData", "320200D1560000057E19B04C6A2D8F35|31570864Y|");
        QVERIFY(
            direct("btn_common_readCard").startsWith("读卡失败.status:[-13],msg:[卡校验信息不符"));
        setText("tedit_common_cardBasicData", kCheckInfo);
        setText("tedit_common_fileAddress", "SSSEEF06|08|09|");
        QCOMPARE(direct("btn_common_readCard"),
                 QString("读卡失败.status:[-15],msg:[文件地址缺少结束符$]"));
        // The address now ends correctly but names two items, while the write data still holds six
        // values.
        setText("tedit_common_fileAddress", "SSSEEF06|08|09|$");
        QVERIFY(direct("btn_common_writeCard").contains("待写数据个数(6)与数据项个数(2)不符"));
        // 200 is more than the 142.10 that the default transaction records. The read that follows
        // shows that the refused transaction left no record.
        setText("ledit_common_ITACF", "200");
        QVERIFY(direct("btn_common_consumerTransaction").contains("大于交易总金额"));
        QCOMPARE(direct("btn_common_readConsumerTransaction"), QString("读取消费交易成功.data:[]"));
    }

    // The pad enters three wrong PINs and then the right one. The first failure leaves 2 tries and
    // the third locks the PIN; a further check reports the lock with a different text. Only after
    // the unlock does a check succeed.
    void threeWrongPinsBlockAndAnUnblockFrees()
    {
        sim::Json document = defaultDocument();
        document["pinPad"] = {"000000", "000000", "000000", "123456"};
        useImage(document);
        QCOMPARE(direct("btn_common_checkPIN"),
                 QString("校验PIN失败.status:[-16],msg:[PIN错误,还可尝试2次]"));
        direct("btn_common_checkPIN");
        QCOMPARE(direct("btn_common_checkPIN"),
                 QString("校验PIN失败.status:[-17],msg:[PIN错误,PIN已锁定]"));
        QCOMPARE(direct("btn_common_checkPIN"),
                 QString("校验PIN失败.status:[-17],msg:[PIN已锁定,请解锁]"));
        QCOMPARE(direct("btn_common_unlockPIN"), QString("解锁PIN成功.data:[PIN已解锁]"));
        QCOMPARE(direct("btn_common_checkPIN"), QString("校验PIN成功.data:[PIN正确]"));
    }

    // A card step, a calculation and a second card step, each taking its input from the field
    // filled before it. The result must begin with the same three items as the direct page's
    // answer.
    void encryptionBasicInfo()
    {
        runFlow(
            {{"btn_encryption_basicinfo_readBasicInfo1", "tedit_encryption_basicinfo_HSM1Data"},
             {"btn_encryption_basicinfo_encryptionCalculation",
              "tedit_encryption_basicinfo_IADREAR"},
             {"btn_encryption_basicinfo_readBasicInfo2", "tedit_encryption_basicinfo_HSM2Result"}});
        QVERIFY(text("tedit_encryption_basicinfo_HSM2Result")
                    .startsWith("320200|110105197703152398|31570864X|"));
    }

    void encryptionReadCard()
    {
        runFlow(
            {{"btn_encryption_readcard_readCheckInfo", "tedit_encryption_readcard_cardCheckInfo"},
             {"btn_encryption_readcard_readCard1", "tedit_encryption_readcard_HSM1Result"},
             {"btn_encryption_readcard_calculateAuthenticationData",
              "tedit_encryption_readcard_HSM1ToHSM2EncryptionResult"},
             {"btn_encryption_readcard_readCard2", "tedit_encryption_readcard_outInfo"}});
        QCOMPARE(text("tedit_encryption_readcard_cardCheckInfo"), QString(kCheckInfo));
        // Only the length of the calculated data is compared. Its content is proved by the next
        // card step, which returns the items.
        QCOMPARE(text("tedit_encryption_readcard_HSM1ToHSM2EncryptionResult").size(), 32);
        QCOMPARE(text("tedit_encryption_readcard_outInfo"), QString(kItems));
    }

    void encryptionWriteCard()
    {
        // Two items are addressed, so the data set later must hold two values in the same order:
        // the name goes to 09 and 100000 to 0C.
        setText("tedit_encryption_writecard_address", "SSSEEF06|09|0C|$");
        runFlow(
            {{"btn_encryption_writecard_readCheckInfo", "tedit_encryption_writecard_cardCheckInfo"},
             {"btn_encryption_writecard_writeCard1", "tedit_encryption_writecard_HSM1Result"},
             {"btn_encryption_writecard_calculateAuthenticationData",
              "tedit_encryption_writecard_HSM1ToHSM2EncryptionResult"}});
        // The data to write goes only to the second card step.
        setText("tedit_encryption_writecard_data4Write", "SSSEEF06|米罗维尔|100000|$");
        click("btn_encryption_writecard_writeCard2");
        QCOMPARE(text("tedit_encryption_writecard_outInfo"), QString("SSSEEF06|09|0C|"));
        // The direct page has its own address field, so it has to be set before the written items
        // can be read back. The Chinese name also shows that the text survives the way to the card
        // and back.
        setText("tedit_common_fileAddress", "SSSEEF06|09|0C|$");
        QCOMPARE(direct("btn_common_readCard"), QString("读卡成功.data:[米罗维尔|100000|]"));
    }

    void encryptionConsume()
    {
        runFlow(
            {{"btn_encryption_consume_readCheckInfo", "tedit_encryption_consume_cardCheckInfo"},
             {"btn_encryption_consume_consumerTransaction1", "tedit_encryption_consume_HSM1Result"},
             {"btn_encryption_consume_calculateMAC",
              "tedit_encryption_consume_HSM1ToHSM2EncryptionResult"},
             {"btn_encryption_consume_consumerTransaction2", "tedit_encryption_consume_outInfo"}});
        QCOMPARE(text("tedit_encryption_consume_HSM1ToHSM2EncryptionResult").size(), 32);
        QCOMPARE(text("tedit_encryption_consume_outInfo"), QString("00000001|"));
        // The record equals the one the direct transaction leaves, so both routes change the card
        // in the same way.
        QCOMPARE(direct("btn_common_readConsumerTransaction"),
                 QString("读取消费交易成功.data:[00000001|20161122141314|142.10|142.10|]"));
    }

    // The card's PIN is 111111 while the pad enters 123456, so the first check must fail. The
    // reset value is the pad's entry, and the last check can pass only if the reset really stored
    // it.
    void encryptionResetPin()
    {
        sim::Json document = defaultDocument();
        document["pin"]["value"] = "111111";
        document["pin"]["resetValue"] = "123456";
        useImage(document);
        QVERIFY(direct("btn_common_checkPIN").startsWith("校验PIN失败.status:[-16]"));
        // Two calculations stand between the three card steps, and each works on the output of the
        // step just before it.
        runFlow(
            {{"btn_encryption_resetpin_readCheckInfo", "tedit_encryption_resetpin_cardCheckInfo"},
             {"btn_encryption_resetpin_resetPIN1", "tedit_encryption_resetpin_HSM1Data"},
             {"btn_encryption_resetpin_generatePUKAuthenticationData",
              "tedit_encryption_resetpin_HSM1ToHSM2AuthenticationData"},
             {"btn_encryption_resetpin_resetPIN2", "tedit_encryption_resetpin_HSM2Data"},
             {"btn_encryption_resetpin_calculateMAC", "tedit_encryption_resetpin_HSM2ToHSM3Data"},
             {"btn_encryption_resetpin_resetPIN3", "tedit_encryption_resetpin_outInfo"}});
        QCOMPARE(text("tedit_encryption_resetpin_HSM1ToHSM2AuthenticationData").size(), 32);
        // The reset data is 32 characters longer than the 18 of the matching unlock step.
        QCOMPARE(text("tedit_encryption_resetpin_HSM2ToHSM3Data").size(), 50);
        QCOMPARE(text("tedit_encryption_resetpin_outInfo"), QString("PIN已重置"));
        QCOMPARE(direct("btn_common_checkPIN"), QString("校验PIN成功.data:[PIN正确]"));
    }

    void encryptionUnlockPin()
    {
        sim::Json document = defaultDocument();
        document["pinPad"] = {"000000", "000000", "000000", "123456"};
        useImage(document);
        // The results of these three checks are not looked at; the check after the loop confirms
        // that they locked the PIN.
        for (int i = 0; i < 3; ++i)
            direct("btn_common_checkPIN");
        QVERIFY(direct("btn_common_checkPIN").contains("PIN已锁定"));
        runFlow(
            {{"btn_encryption_unlockpin_readCheckInfo", "tedit_encryption_unlockpin_cardCheckInfo"},
             {"btn_encryption_unlockpin_unlockPIN1", "tedit_encryption_unlockpin_HSM1Data"},
             {"btn_encryption_unlockpin_generatePUKAuthenticationData",
              "tedit_encryption_unlockpin_HSM1ToHSM2AuthenticationData"},
             {"btn_encryption_unlockpin_unlockPIN2", "tedit_encryption_unlockpin_HSM2Data"},
             {"btn_encryption_unlockpin_calculateMAC", "tedit_encryption_unlockpin_HSM2ToHSM3Data"},
             {"btn_encryption_unlockpin_unlockPIN3", "tedit_encryption_unlockpin_outInfo"}});
        QCOMPARE(text("tedit_encryption_unlockpin_HSM2ToHSM3Data").size(), 18);
        QCOMPARE(text("tedit_encryption_unlockpin_outInfo"), QString("PIN已解锁"));
        // The pad's last entry is the right PIN, so success here shows that the unlock lifted the
        // lock without changing the PIN.
        QCOMPARE(direct("btn_common_checkPIN"), QString("校验PIN成功.data:[PIN正确]"));
    }

    void editedFieldFailsTheNextCardStep()
    {
        runFlow({{"btn_encryption_consume_consumerTransaction1",
                  "tedit_encryption_consume_HSM1Result"}});
        // The operator raises the amount in the HSM1 result before the MAC is computed.
        QString hsm1 = text("tedit_encryption_consume_HSM1Result");
        // If the result did not hold this text, replace would change nothing, and the failure
        // expected below would not come. Here the second amount goes from 142.10 to 999.00.
        hsm1.replace("|142.10|142.10|", "|142.10|999.00|");
        setText("tedit_encryption_consume_HSM1Result", hsm1);
        runFlow({{"btn_encryption_consume_calculateMAC",
                  "tedit_encryption_consume_HSM1ToHSM2EncryptionResult"}});
        // Clicked outside runFlow because the failure is wanted. The MAC was computed over the
        // edited text, so it does not fit the transaction begun on the card.
        click("btn_encryption_consume_consumerTransaction2");
        QVERIFY2(text("tedit_encryption_consume_outInfo")
                     .startsWith("消费交易2失败.status:[-18],msg:[MAC校验失败"),
                 qPrintable(text("tedit_encryption_consume_outInfo")));
        // The refused step must leave no transaction record on the card.
        QCOMPARE(direct("btn_common_readConsumerTransaction"), QString("读取消费交易成功.data:[]"));
    }

    // The first card step runs twice, but the authentication data is calculated only after the
    // first run. The second step then pairs the new run with the old data, and the card reports
    // that its random number has expired.
    void staleDataFromAnEarlierRunIsRefused()
    {
        runFlow({{"btn_encryption_readcard_readCard1", "tedit_encryption_readcard_HSM1Result"},
                 {"btn_encryption_readcard_calculateAuthenticationData",
                  "tedit_encryption_readcard_HSM1ToHSM2EncryptionResult"}});
        click("btn_encryption_readcard_readCard1");
        click("btn_encryption_readcard_readCard2");
        QVERIFY2(text("tedit_encryption_readcard_outInfo")
                     .startsWith("读卡2失败.status:[-20],msg:[随机数已失效"),
                 qPrintable(text("tedit_encryption_readcard_outInfo")));
    }

    void readerPage()
    {
        // Gives an empty string on a match and the whole log otherwise, so a failed QCOMPARE
        // prints what the log really held.
        const auto tipEndsWith = [this](const QString &line) {
            const QString tip = text("tedit_native_tip");
            return tip.endsWith(line + "\n") ? QString() : tip;
        };
        // Asked before connecting, so there is no valid handle yet; the same code returns at the
        // end after a second disconnect.
        click("btn_native_getStatus");
        QCOMPARE(tipEndsWith(QString("获取状态.status:[%1]").arg(int(sim::InvalidHandle))),
                 QString());
        click("btn_native_connect");
        QCOMPARE(tipEndsWith("建立连接成功."), QString());
        QCOMPARE(text("ledit_native_SNR"), QString("SIM0000000001"));
        // The card is present but not powered, which is why this step comes before powering on.
        click("btn_native_getStatus");
        QCOMPARE(tipEndsWith("获取状态.msg:[有卡未上电]"), QString());
        click("btn_native_powerOn");
        QCOMPARE(tipEndsWith("上电成功.atr:[3B6E00008638413320020053534341524431]"), QString());
        // This is the standard command for 8 random bytes, so the test compares the success line
        // and not the answer. The bytes may be typed with spaces between them.
        setText("tedit_native_sendData", "00 84 00 00 08");
        click("btn_native_APDU");
        QCOMPARE(tipEndsWith("发送APDU成功."), QString());
        click("btn_native_getPassword");
        // The window may show the entry masked; either way it is the six-digit entry.
        const QString password = text("tedit_native_tip").section('\n', -2, -2);
        QVERIFY2(QRegularExpression(R"(\]:GetPassword成功\.password:\[(123456|\*{6})\]$)")
                     .match(password)
                     .hasMatch(),
                 qPrintable(password));
        click("btn_native_powerOff");
        QCOMPARE(tipEndsWith("下电成功."), QString());
        click("btn_native_disconnect");
        QCOMPARE(tipEndsWith("断开连接成功."), QString());
        // The first disconnect gave the handle up, so the second one must fail instead of closing
        // it twice.
        click("btn_native_disconnect");
        QCOMPARE(tipEndsWith(QString("断开连接失败.status:[%1]").arg(int(sim::InvalidHandle))),
                 QString());
    }

    // One card gets a written item, a transaction and a locked PIN. A second window then has to
    // find all three from the saved image.
    void persistingCardKeepsItsStateAcrossRestarts()
    {
        sim::Json document = defaultDocument();
        document["persist"] = true;
        // A single wrong entry is enough, as the pad gives it for every check.
        document["pinPad"] = {"000000"};
        const std::string path = useImage(document);
        setText("tedit_common_fileAddress", "SSSEEF06|09|$");
        setText("tedit_common_fileData4Write", "SSSEEF06|Kept|$");
        QVERIFY(direct("btn_common_writeCard").startsWith("写卡成功"));
        QVERIFY(direct("btn_common_consumerTransaction").startsWith("消费交易成功"));
        for (int i = 0; i < 3; ++i)
            direct("btn_common_checkPIN");
        // The first window goes before the path is changed, so the second one starts alone.
        window.reset();

        // Another spelling of the same path makes the simulator read the file
        // anew, as a bench started again would.
        qputenv(sim::kCardVariable, QByteArray::fromStdString(dir.path().toStdString() + "/./" +
                                                              path.substr(path.rfind('/') + 1)));
        openWindow();
        QCOMPARE(direct("btn_common_readConsumerTransaction"),
                 QString("读取消费交易成功.data:[00000001|20161122141314|142.10|142.10|]"));
        // The first check in the new window already reports the lock, so the used-up tries were
        // saved and not counted anew.
        QVERIFY(direct("btn_common_checkPIN").contains("PIN已锁定"));
        QCOMPARE(direct("btn_common_unlockPIN"), QString("解锁PIN成功.data:[PIN已解锁]"));
        // The PIN pad still answers a wrong PIN, so the read authenticates by RK key.
        child<QComboBox>(window.get(), "cbox_common_certificationType")->setCurrentIndex(1);
        setText("tedit_common_fileAddress", "SSSEEF06|09|$");
        QCOMPARE(direct("btn_common_readCard"), QString("读卡成功.data:[Kept|]"));
    }
};

// The window consists of widgets, so the tests need a full application object.
QTEST_MAIN(EndToEndTest)
#include "tst_e2e_window.moc"
