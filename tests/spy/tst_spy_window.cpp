// The window with the spy in front of its driver, run by tst_spy_launcher
// through sscard-spy: each click adds its calls to the record named by
// SSCARD_SPY_LOG.
#include "SSCardDriver.h"
#include "guitest.h"
#include "mainwindow.h"
#include "spyenvironment.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QtTest>

#include <memory>

class SpyWindowTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<MainWindow> window;
    // Stays open for a whole test; its read position marks how far newLines has got.
    QFile log;

    // These three helpers work on the current test's window, so they may be used only between init
    // and cleanup.
    void click(const QString &button) { clickButton(window.get(), button); }
    QString text(const QString &field) const { return fieldText(window.get(), field); }
    void setText(const QString &field, const QString &value)
    {
        setFieldText(window.get(), field, value);
    }

    // The call lines written since the last look; the spy's own and the
    // start lines are left out.
    QStringList newLines()
    {
        QStringList lines;
        // The end is judged by the file's size at that moment, so lines appended since the last
        // pass are seen through the same handle. Nothing here waits: a call must be in the record
        // by the time its click returns.
        while (!log.atEnd()) {
            const QString line = QString::fromUtf8(log.readLine()).trimmed();
            if (!line.contains("] sscard-spy: ") && !line.contains("] → "))
                lines << line;
        }
        return lines;
    }

private slots:
    void init()
    {
        const QByteArray path = qgetenv(sscard::spy::kLogVariable);
        QVERIFY2(!path.isEmpty(), "run through sscard-spy -o FILE");
        window = std::make_unique<MainWindow>();
        window->show();
        log.setFileName(QString::fromLocal8Bit(path));
        QVERIFY2(log.open(QIODevice::ReadOnly), path.constData());
        log.seek(log.size());
    }

    void cleanup()
    {
        window.reset();
        log.close();
    }

    // Every flow of the window, the direct card functions, the encryption
    // machine's step by step, the reader's own: each click adds the lines of
    // its calls.
    void everyClickAddsItsCalls()
    {
        // The rows run from top to bottom on one window, so what a click leaves in the fields is
        // there for the later ones. Keep the steps of a flow in order, and the reader's rows
        // between connect and disconnect.
        const QList<QPair<QString, QString>> clicks = {
            {"btn_common_readBasicInfomation", "iReadCardBas"},
            {"btn_common_checkPIN", "iVerifyPIN"},
            {"btn_common_modifyPIN", "iChangePIN"},
            {"btn_common_resetPIN", "iReloadPIN"},
            {"btn_common_unlockPIN", "iUnblockPIN"},
            {"btn_common_readCard", "iReadCard"},
            {"btn_common_writeCard", "iWriteCard"},
            {"btn_common_readConsumerTransaction", "iReadDebitRecord"},
            {"btn_common_consumerTransaction", "iDoDebit"},
            {"btn_encryption_basicinfo_readBasicInfo1", "iReadCardBas_HSM_Step1"},
            {"btn_encryption_basicinfo_encryptionCalculation", "iReadCardBas_HSM_Step1tostep2"},
            {"btn_encryption_basicinfo_readBasicInfo2", "iReadCardBas_HSM_Step2"},
            {"btn_encryption_readcard_readCheckInfo", "iReadCardBas"},
            {"btn_encryption_readcard_readCard1", "iReadCard_HSM_Step1"},
            {"btn_encryption_readcard_calculateAuthenticationData", "iReadCard_HSM_Step1tostep2"},
            {"btn_encryption_readcard_readCard2", "iReadCard_HSM_Step2"},
            {"btn_encryption_writecard_readCheckInfo", "iReadCardBas"},
            {"btn_encryption_writecard_writeCard1", "iWriteCard_HSM_Step1"},
            {"btn_encryption_writecard_calculateAuthenticationData", "iWriteCard_HSM_Step1tostep2"},
            {"btn_encryption_writecard_writeCard2", "iWriteCard_HSM_Step2"},
            {"btn_encryption_consume_readCheckInfo", "iReadCardBas"},
            {"btn_encryption_consume_consumerTransaction1", "iDoDebit_HSM_Step1"},
            {"btn_encryption_consume_calculateMAC", "iDoDebit_HSM_Step1toStep2"},
            {"btn_encryption_consume_consumerTransaction2", "iDoDebit_HSM_Step2"},
            {"btn_encryption_resetpin_readCheckInfo", "iReadCardBas"},
            {"btn_encryption_resetpin_resetPIN1", "iReloadPIN_HSM_Step1"},
            {"btn_encryption_resetpin_generatePUKAuthenticationData",
             "iReloadPIN_HSM_Step1tostep2"},
            {"btn_encryption_resetpin_resetPIN2", "iReloadPIN_HSM_Step2"},
            {"btn_encryption_resetpin_calculateMAC", "iReloadPIN_HSM_Step2tostep3"},
            {"btn_encryption_resetpin_resetPIN3", "iReloadPIN_HSM_Step3"},
            {"btn_encryption_unlockpin_readCheckInfo", "iReadCardBas"},
            {"btn_encryption_unlockpin_unlockPIN1", "iUnblockPIN_HSM_Step1"},
            {"btn_encryption_unlockpin_generatePUKAuthenticationData",
             "iUnblockPIN_HSM_Step1tostep2"},
            {"btn_encryption_unlockpin_unlockPIN2", "iUnblockPIN_HSM_Step2"},
            {"btn_encryption_unlockpin_calculateMAC", "iUnblockPIN_HSM_Step2tostep3"},
            {"btn_encryption_unlockpin_unlockPIN3", "iUnblockPIN_HSM_Step3"},
            {"btn_native_connect", "ICC_Reader_Open"},
            {"btn_native_powerOn", "ICC_Reader_PowerOn"},
            {"btn_native_getStatus", "ICC_Reader_GetStatus"},
            {"btn_native_APDU", "ICC_Reader_Application"},
            {"btn_native_getPassword", "ICC_Reader_GetPassword"},
            {"btn_native_powerOff", "ICC_Reader_PowerOff"},
            {"btn_native_disconnect", "ICC_Reader_Close"},
        };
        // A VERIFY with the PIN in its data.
        setText("tedit_native_sendData", "00 20 00 00 03 80 24 13");
        for (const auto &[button, function] : clicks) {
            click(button);
            const QStringList lines = newLines();
            // The "] " before and the "(" after make the name match whole: "] iReadCard(" is not
            // found in a line for iReadCardBas or iReadCard_HSM_Step1. One such line is enough;
            // further calls by the same click and the returned values are not looked at.
            QVERIFY2(!lines.filter("] " + function + "(").isEmpty(),
                     qPrintable(button + ": " + lines.join('\n')));
        }
        // The holder's file read by APDUs: the response carries the card's data.
        click("btn_native_connect");
        // The table ended with power off and disconnect, so the reader is opened and powered
        // again. The lines of these two clicks are read with the first command's, where the filter
        // passes over them.
        click("btn_native_powerOn");
        // SELECT has to come first, because READ BINARY reads from the file selected last.
        for (const char *command : {"00 A4 00 00 02 EF 06", "00 B0 00 00 00"}) {
            setText("tedit_native_sendData", command);
            click("btn_native_APDU");
            QVERIFY2(!newLines().filter("] ICC_Reader_Application(").isEmpty(), command);
        }
        // Looked at only after all clicks, so the reset flow's result must have outlasted the
        // unlock and reader clicks.
        QVERIFY2(text("tedit_encryption_resetpin_outInfo") == "PIN已重置",
                 qPrintable(text("tedit_encryption_resetpin_outInfo")));
        QVERIFY2(text("tedit_native_tip").contains("GetPassword成功"),
                 qPrintable(text("tedit_native_tip")));
    }

    // Against a driver that leaves its answer unterminated and writes 300
    // bytes past the buffer: the window shows the text cut to the buffer.
    void overrunAnswerCut()
    {
        click("btn_common_readBasicInfomation");
        // Three letters and SSCARD_OUT_SIZE - 4 dots make SSCARD_OUT_SIZE - 1 characters, leaving
        // one byte for the terminator. With a size of 8 that would be "abc....", seven characters.
        const QString data = "abc" + QString(SSCARD_OUT_SIZE - 4, '.');
        // Compares the whole text, so a single character from beyond the buffer fails the test.
        QCOMPARE(text("tedit_common_outData"), "读基本信息成功.data:[" + data + "]");
    }
};

// Creates the QApplication that must exist before init can construct a widget.
QTEST_MAIN(SpyWindowTest)
#include "tst_spy_window.moc"
