#include "mainwindow.h"

#include "cardinputs.h"
#include "drivercall.h"
#include "ui_mainwindow.h"

#include <QPushButton>
#include <QTextEdit>

#include <initializer_list>
#include <variant>

namespace {

using CardInputs::kSampleCheckInformation;
using CardInputs::kSampleData4Write;
using CardInputs::kSampleFileAddress;

// Leaves a step's answer in the field that the next step reads. operation
// names the step in its failure text only.
void showStep(QTextEdit *output, const QString &operation, const DriverCall::Result &result)
{
    // Replaces the field's content after a failure as well as after a success, so that the answer
    // of an earlier attempt is not taken for the answer of this one.
    output->setPlainText(DriverCall::hsmPageText(operation, result));
}

using SingleInputFunction = int (*)(const char *input, char *out);

// A step that sends one field's text, and nothing else, to the driver: every
// HSM computation and every card step after the first, but the write.
struct SingleInputStep
{
    // The widgets are borrowed, not owned, and must exist for as long as the button can be
    // clicked. Within a flow, the output of one step is the same widget as the input of the step
    // that follows.
    QPushButton *button;
    QTextEdit *input;
    SingleInputFunction function;
    QTextEdit *output;
    QString operation;
};

// The connections end with context, which here is the window. The order of the steps in the list
// has no effect on the wiring; it follows the order of the clicks for the reader's sake.
void connectSingleInputSteps(QObject *context, std::initializer_list<SingleInputStep> steps)
{
    for (const SingleInputStep &step : steps) {
        // The step is copied into the handler because the list's array lives only as long as the
        // call that passes it.
        QObject::connect(step.button, &QPushButton::clicked, context, [step] {
            // Named rather than passed as a temporary: the driver gets a bare pointer into these
            // bytes, and they must stay until it returns.
            const QByteArray input = DriverCall::cleanedInput(step.input);
            showStep(step.output, step.operation,
                     DriverCall::call(step.function, input.constData()));
        });
    }
}

} // namespace

// A failed read leaves its failure text where the check information was, so
// that the operator sees why the next step has nothing sensible to send.
void MainWindow::connectCheckInformationRead(QPushButton *button, QTextEdit *checkInformation)
{
    // The card type is asked for inside the handler, so a change of the selection between two
    // clicks takes effect at the next one.
    connect(button, &QPushButton::clicked, this, [this, checkInformation] {
        const DriverCall::BasicInformation information =
            DriverCall::readBasicInformation(cardTypeCode());
        // The direct page empties its field after a failed read; here the field is also the place
        // where the failure is shown.
        checkInformation->setPlainText(
            information.result.succeeded()
                ? information.checkInformation
                : DriverCall::basicInformationFailureText(information.result));
    });
}

// Card step 1 of the PIN reset and the PIN unblock.
void MainWindow::connectCheckInformationStep1(QPushButton *button, QTextEdit *checkInformation,
                                              int (*step1)(int, const char *, char *),
                                              QTextEdit *output, const QString &operation)
{
    // The handler outlives this function, so it copies the pointers and the operation's words;
    // operation arrives as a reference, but the capture makes a string of its own.
    connect(button, &QPushButton::clicked, this,
            [this, checkInformation, step1, output, operation] {
                const int cardType = cardTypeCode();
                const QByteArray check = DriverCall::cleanedInput(checkInformation);
                // step1 takes three arguments and two are given: DriverCall::call adds the output
                // buffer as the last one, turns what it finds there into a Result and frees the
                // caller from handling the buffer.
                showStep(output, operation, DriverCall::call(step1, cardType, check.constData()));
            });
}

// Card step 1 of the read and the write: the data to write, if any, goes to
// the card only with the authentication data, in the second card step.
void MainWindow::connectFileStep1(QPushButton *button, QTextEdit *checkInformation,
                                  QTextEdit *fileAddress,
                                  int (*step1)(int, const char *, const char *, char *),
                                  QTextEdit *output, const QString &operation)
{
    // Differs from the PIN flows' first step by the file address, a second text that step1 takes
    // after the check information. Both texts lose their white space, so line breaks in the fields
    // do not reach the driver.
    connect(button, &QPushButton::clicked, this,
            [this, checkInformation, fileAddress, step1, output, operation] {
                const int cardType = cardTypeCode();
                const QByteArray check = DriverCall::cleanedInput(checkInformation);
                const QByteArray address = DriverCall::cleanedInput(fileAddress);
                showStep(output, operation,
                         DriverCall::call(step1, cardType, check.constData(), address.constData()));
            });
}

void MainWindow::initEncryptionForm()
{
    ui_->tabw_encryption_option_root->setCurrentIndex(0);
    initEncryptionBasicInfoForm();
    initEncryptionReadCardForm();
    initEncryptionWriteCardForm();
    initEncryptionConsumeForm();
    initEncryptionResetPINForm();
    initEncryptionUnlockPINForm();
}

void MainWindow::initEncryptionBasicInfoForm()
{
    connect(ui_->btn_encryption_basicinfo_readBasicInfo1, &QPushButton::clicked, this, [this] {
        const int cardType = cardTypeCode();
        showStep(ui_->tedit_encryption_basicinfo_HSM1Data, tr("读基本信息1"),
                 DriverCall::call(iReadCardBas_HSM_Step1, cardType));
    });
    connectSingleInputSteps(
        this,
        {{ui_->btn_encryption_basicinfo_encryptionCalculation,
          ui_->tedit_encryption_basicinfo_HSM1Data, iReadCardBas_HSM_Step1tostep2,
          ui_->tedit_encryption_basicinfo_IADREAR, tr("加密")},
         {ui_->btn_encryption_basicinfo_readBasicInfo2, ui_->tedit_encryption_basicinfo_IADREAR,
          iReadCardBas_HSM_Step2, ui_->tedit_encryption_basicinfo_HSM2Result, tr("读基本信息2")}});
}

void MainWindow::initEncryptionReadCardForm()
{
    ui_->tedit_encryption_readcard_cardCheckInfo->setPlainText(kSampleCheckInformation);
    ui_->tedit_encryption_readcard_address->setPlainText(kSampleFileAddress);

    connectCheckInformationRead(ui_->btn_encryption_readcard_readCheckInfo,
                                ui_->tedit_encryption_readcard_cardCheckInfo);
    connectFileStep1(ui_->btn_encryption_readcard_readCard1,
                     ui_->tedit_encryption_readcard_cardCheckInfo,
                     ui_->tedit_encryption_readcard_address, iReadCard_HSM_Step1,
                     ui_->tedit_encryption_readcard_HSM1Result, tr("读卡1"));
    connectSingleInputSteps(
        this, {{ui_->btn_encryption_readcard_calculateAuthenticationData,
                ui_->tedit_encryption_readcard_HSM1Result, iReadCard_HSM_Step1tostep2,
                ui_->tedit_encryption_readcard_HSM1ToHSM2EncryptionResult, tr("计算认证数据")},
               {ui_->btn_encryption_readcard_readCard2,
                ui_->tedit_encryption_readcard_HSM1ToHSM2EncryptionResult, iReadCard_HSM_Step2,
                ui_->tedit_encryption_readcard_outInfo, tr("读卡2")}});
}

void MainWindow::initEncryptionWriteCardForm()
{
    ui_->tedit_encryption_writecard_cardCheckInfo->setPlainText(kSampleCheckInformation);
    ui_->tedit_encryption_writecard_address->setPlainText(kSampleFileAddress);
    ui_->tedit_encryption_writecard_data4Write->setPlainText(kSampleData4Write);

    connectCheckInformationRead(ui_->btn_encryption_writecard_readCheckInfo,
                                ui_->tedit_encryption_writecard_cardCheckInfo);
    connectFileStep1(ui_->btn_encryption_writecard_writeCard1,
                     ui_->tedit_encryption_writecard_cardCheckInfo,
                     ui_->tedit_encryption_writecard_address, iWriteCard_HSM_Step1,
                     ui_->tedit_encryption_writecard_HSM1Result, tr("写卡1"));
    connectSingleInputSteps(
        this, {{ui_->btn_encryption_writecard_calculateAuthenticationData,
                ui_->tedit_encryption_writecard_HSM1Result, iWriteCard_HSM_Step1tostep2,
                ui_->tedit_encryption_writecard_HSM1ToHSM2EncryptionResult, tr("计算认证数据")}});
    connect(ui_->btn_encryption_writecard_writeCard2, &QPushButton::clicked, this, [this] {
        const QByteArray authenticationData =
            DriverCall::cleanedInput(ui_->tedit_encryption_writecard_HSM1ToHSM2EncryptionResult);
        const QByteArray data4Write =
            DriverCall::cleanedInput(ui_->tedit_encryption_writecard_data4Write);
        showStep(ui_->tedit_encryption_writecard_outInfo, tr("写卡2"),
                 DriverCall::call(iWriteCard_HSM_Step2, authenticationData.constData(),
                                  data4Write.constData()));
    });
}

void MainWindow::initEncryptionConsumeForm()
{
    ui_->tedit_encryption_consume_cardCheckInfo->setPlainText(kSampleCheckInformation);
    const CardInputs::DebitFields debitFields{
        ui_->ledit_encryption_consume_individualAcountTransactionAmount,
        ui_->ledit_encryption_consume_ITACF, ui_->ledit_encryption_consume_transactionAmount,
        ui_->ledit_encryption_consume_exchangeHour};
    debitFields.fillSample();

    connectCheckInformationRead(ui_->btn_encryption_consume_readCheckInfo,
                                ui_->tedit_encryption_consume_cardCheckInfo);
    connect(ui_->btn_encryption_consume_consumerTransaction1, &QPushButton::clicked, this,
            [this, debitFields] {
                const int cardType = cardTypeCode();
                const QByteArray checkInformation =
                    DriverCall::cleanedInput(ui_->tedit_encryption_consume_cardCheckInfo);
                const CardInputs::Outcome outcome =
                    CardInputs::debit(iDoDebit_HSM_Step1, cardType, checkInformation, debitFields);
                if (const QString *refusal = std::get_if<QString>(&outcome))
                    ui_->tedit_encryption_consume_HSM1Result->setPlainText(*refusal);
                else
                    showStep(ui_->tedit_encryption_consume_HSM1Result, tr("消费交易1"),
                             std::get<DriverCall::Result>(outcome));
            });
    connectSingleInputSteps(
        this, {{ui_->btn_encryption_consume_calculateMAC, ui_->tedit_encryption_consume_HSM1Result,
                iDoDebit_HSM_Step1toStep2, ui_->tedit_encryption_consume_HSM1ToHSM2EncryptionResult,
                tr("计算认证数据")},
               {ui_->btn_encryption_consume_consumerTransaction2,
                ui_->tedit_encryption_consume_HSM1ToHSM2EncryptionResult, iDoDebit_HSM_Step2,
                ui_->tedit_encryption_consume_outInfo, tr("消费交易2")}});
}

void MainWindow::initEncryptionResetPINForm()
{
    ui_->tedit_encryption_resetpin_cardCheckInfo->setPlainText(kSampleCheckInformation);

    connectCheckInformationRead(ui_->btn_encryption_resetpin_readCheckInfo,
                                ui_->tedit_encryption_resetpin_cardCheckInfo);
    connectCheckInformationStep1(ui_->btn_encryption_resetpin_resetPIN1,
                                 ui_->tedit_encryption_resetpin_cardCheckInfo, iReloadPIN_HSM_Step1,
                                 ui_->tedit_encryption_resetpin_HSM1Data, tr("PIN重置1"));
    connectSingleInputSteps(
        this,
        {{ui_->btn_encryption_resetpin_generatePUKAuthenticationData,
          ui_->tedit_encryption_resetpin_HSM1Data, iReloadPIN_HSM_Step1tostep2,
          ui_->tedit_encryption_resetpin_HSM1ToHSM2AuthenticationData, tr("生成PUK认证数据")},
         {ui_->btn_encryption_resetpin_resetPIN2,
          ui_->tedit_encryption_resetpin_HSM1ToHSM2AuthenticationData, iReloadPIN_HSM_Step2,
          ui_->tedit_encryption_resetpin_HSM2Data, tr("PIN重置2")},
         {ui_->btn_encryption_resetpin_calculateMAC, ui_->tedit_encryption_resetpin_HSM2Data,
          iReloadPIN_HSM_Step2tostep3, ui_->tedit_encryption_resetpin_HSM2ToHSM3Data,
          tr("计算MAC数据")},
         {ui_->btn_encryption_resetpin_resetPIN3, ui_->tedit_encryption_resetpin_HSM2ToHSM3Data,
          iReloadPIN_HSM_Step3, ui_->tedit_encryption_resetpin_outInfo, tr("PIN重置3")}});
}

void MainWindow::initEncryptionUnlockPINForm()
{
    ui_->tedit_encryption_unlockpin_cardCheckInfo->setPlainText(kSampleCheckInformation);

    connectCheckInformationRead(ui_->btn_encryption_unlockpin_readCheckInfo,
                                ui_->tedit_encryption_unlockpin_cardCheckInfo);
    connectCheckInformationStep1(
        ui_->btn_encryption_unlockpin_unlockPIN1, ui_->tedit_encryption_unlockpin_cardCheckInfo,
        iUnblockPIN_HSM_Step1, ui_->tedit_encryption_unlockpin_HSM1Data, tr("PIN解锁1"));
    connectSingleInputSteps(
        this,
        {{ui_->btn_encryption_unlockpin_generatePUKAuthenticationData,
          ui_->tedit_encryption_unlockpin_HSM1Data, iUnblockPIN_HSM_Step1tostep2,
          ui_->tedit_encryption_unlockpin_HSM1ToHSM2AuthenticationData, tr("生成PUK认证数据")},
         {ui_->btn_encryption_unlockpin_unlockPIN2,
          ui_->tedit_encryption_unlockpin_HSM1ToHSM2AuthenticationData, iUnblockPIN_HSM_Step2,
          ui_->tedit_encryption_unlockpin_HSM2Data, tr("PIN解锁2")},
         {ui_->btn_encryption_unlockpin_calculateMAC, ui_->tedit_encryption_unlockpin_HSM2Data,
          iUnblockPIN_HSM_Step2tostep3, ui_->tedit_encryption_unlockpin_HSM2ToHSM3Data,
          tr("计算MAC数据")},
         {ui_->btn_encryption_unlockpin_unlockPIN3, ui_->tedit_encryption_unlockpin_HSM2ToHSM3Data,
          iUnblockPIN_HSM_Step3, ui_->tedit_encryption_unlockpin_outInfo, tr("PIN解锁3")}});
}
