#include "mainwindow.h"

#include "cardinputs.h"
#include "drivercall.h"
#include "ui_mainwindow.h"

#include <QPlainTextEdit>
#include <QPushButton>

#include <functional>
#include <variant>
#include <vector>

namespace {

using CardInputs::Outcome;

// One row of the button table. The click connection keeps its own copy of the row, so the table
// need not outlive initCommonForm.
struct DirectOperation
{
    QPushButton *button;
    QString words; // names the operation in its result texts
    std::function<Outcome()> run;
};

} // namespace

void MainWindow::initCommonForm()
{
    ui_->tedit_common_fileAddress->setPlainText(CardInputs::kSampleFileAddress);
    ui_->tedit_common_fileData4Write->setPlainText(CardInputs::kSampleData4Write);
    ui_->tedit_common_cardBasicData->setPlainText(CardInputs::kSampleCheckInformation);
    const CardInputs::DebitFields debitFields{
        ui_->ledit_common_individualAccountTransactionAmount, ui_->ledit_common_ITACF,
        ui_->ledit_common_transactionAmount, ui_->ledit_common_exchangeHour};
    debitFields.fillSample();

    const QString searchContactFirst = tr("3-自动寻卡，接触卡优先");
    cardTypeNames_ << tr("1-对接触卡") << tr("2-对非接卡") << searchContactFirst
                   << tr("4-自动寻卡，非接卡优先");
    ui_->cbox_common_cardType->addItems(cardTypeNames_);
    ui_->cbox_common_cardType->setCurrentIndex(cardTypeNames_.indexOf(searchContactFirst));

    const QString byPin = tr("1-认证PIN");
    certificationTypeNames_ << byPin << tr("2-认证RK密钥");
    ui_->cbox_common_certificationType->addItems(certificationTypeNames_);
    ui_->cbox_common_certificationType->setCurrentIndex(certificationTypeNames_.indexOf(byPin));

    // Every input is read when the button is clicked, never before.
    const std::vector<DirectOperation> operations{
        {ui_->btn_common_readBasicInfomation, tr("读基本信息"),
         [this]() -> Outcome {
             const DriverCall::BasicInformation information =
                 DriverCall::readBasicInformation(cardTypeCode());
             // Empty after a failed read, so that no later call sends a stale card's data.
             ui_->tedit_common_cardBasicData->setPlainText(information.checkInformation);
             return information.result;
         }},
        {ui_->btn_common_readCard, tr("读卡"),
         [this] {
             return DriverCall::call(
                 iReadCard, cardTypeCode(), certificationTypeCode(),
                 DriverCall::cleanedInput(ui_->tedit_common_cardBasicData).constData(),
                 DriverCall::cleanedInput(ui_->tedit_common_fileAddress).constData());
         }},
        {ui_->btn_common_writeCard, tr("写卡"),
         [this] {
             return DriverCall::call(
                 iWriteCard, cardTypeCode(),
                 DriverCall::cleanedInput(ui_->tedit_common_cardBasicData).constData(),
                 DriverCall::cleanedInput(ui_->tedit_common_fileAddress).constData(),
                 DriverCall::cleanedInput(ui_->tedit_common_fileData4Write).constData());
         }},
        {ui_->btn_common_readConsumerTransaction, tr("读取消费交易"),
         [this] { return DriverCall::call(iReadDebitRecord, cardTypeCode()); }},
        {ui_->btn_common_consumerTransaction, tr("消费交易"),
         [this, debitFields] {
             const int cardType = cardTypeCode();
             const QByteArray checkInformation =
                 DriverCall::cleanedInput(ui_->tedit_common_cardBasicData);
             return CardInputs::debit(iDoDebit, cardType, checkInformation, debitFields);
         }},
        {ui_->btn_common_checkPIN, tr("校验PIN"),
         [this] { return DriverCall::call(iVerifyPIN, cardTypeCode()); }},
        {ui_->btn_common_modifyPIN, tr("修改PIN"),
         [this] { return DriverCall::call(iChangePIN, cardTypeCode()); }},
        {ui_->btn_common_resetPIN, tr("重置PIN"),
         [this] {
             return DriverCall::call(
                 iReloadPIN, cardTypeCode(),
                 DriverCall::cleanedInput(ui_->tedit_common_cardBasicData).constData());
         }},
        {ui_->btn_common_unlockPIN, tr("解锁PIN"),
         [this] {
             return DriverCall::call(
                 iUnblockPIN, cardTypeCode(),
                 DriverCall::cleanedInput(ui_->tedit_common_cardBasicData).constData());
         }},
    };

    for (const DirectOperation &operation : operations) {
        connect(operation.button, &QPushButton::clicked, this, [this, operation] {
            const Outcome outcome = operation.run();
            const QString *refusal = std::get_if<QString>(&outcome);
            ui_->tedit_common_outData->setPlainText(
                refusal != nullptr ? *refusal
                                   : DriverCall::directPageText(
                                         operation.words, std::get<DriverCall::Result>(outcome)));
        });
    }
}
