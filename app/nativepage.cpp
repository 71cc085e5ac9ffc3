#include "mainwindow.h"

#include "blockingcall.h"
#include "drivercall.h"
#include "ui_mainwindow.h"

#include <QPushButton>
#include <QTextCursor>
#include <QTextDocument>
#include <QTime>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace {

using DriverCall::OutputBuffer;
using DriverCall::translated;
using Content = DriverCall::OutputBuffer::Content;

// UTF-8 characters of a PIN-pad entry, counted by their lead bytes: only
// that count leaves the buffer.
int characterCount(const QByteArray &text)
{
    return static_cast<int>(std::count_if(text.cbegin(), text.cend(), [](char byte) {
        return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    }));
}

// The first length bytes of a reader's byte buffer, and never more than the
// buffer holds, whatever length the reader claims.
QByteArray leadingBytes(const OutputBuffer &buffer, int length)
{
    const int count = std::clamp(length, 0, static_cast<int>(buffer.size()));
    return QByteArray(reinterpret_cast<const char *>(buffer.bytes()), count);
}

QString slotStatus(int readerHandle, uint8_t seat)
{
    const int status = blockingCall(ICC_Reader_GetStatus, readerHandle, seat);
    const char *state = nullptr;
    switch (status) {
    case 0:
        state = QT_TRANSLATE_NOOP("MainWindow", "有卡已上电");
        break;
    case -1:
        state = QT_TRANSLATE_NOOP("MainWindow", "卡类型不对");
        break;
    case -2:
        state = QT_TRANSLATE_NOOP("MainWindow", "无卡");
        break;
    case -3:
        state = QT_TRANSLATE_NOOP("MainWindow", "有卡未上电");
        break;
    case -4:
        state = QT_TRANSLATE_NOOP("MainWindow", "卡无应答");
        break;
    default:
        return translated("获取状态.status:[%1]").arg(status);
    }
    return translated("获取状态.msg:[%1]").arg(translated(state));
}

struct CommandApdu
{
    QByteArray bytes;
    QString refusal; // empty when the send data decodes

    bool refused() const { return !refusal.isEmpty(); }
};

// The send data as hexadecimal digits, two a byte, white space anywhere.
CommandApdu commandApduFrom(const QString &sendData)
{
    const QByteArray digits = DriverCall::cleanedInput(sendData);
    if (digits.isEmpty() || digits.size() % 2 != 0)
        return {{}, translated("发送数据长度有误.")};
    const auto isHexDigit = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    };
    if (!std::all_of(digits.cbegin(), digits.cend(), isHexDigit))
        return {{}, translated("发送数据包含无效字符.")};
    return {QByteArray::fromHex(digits), {}};
}

// The PIN-pad prompt the reader shows: prompt mode, longest entry, seconds
// to wait.
constexpr int kPasswordPromptMode = 1;
constexpr int kPasswordMaxLength = 12;
constexpr int kPasswordTimeoutSeconds = 30;

// A log that has grown past this many UTF-16 code units starts afresh.
constexpr int kLongestKeptTipLog = 32768;

// What "建立连接" comes to: the reader's texts for the device fields, empty
// unless the reader opened, and the report.
struct ReaderConnection
{
    QString libraryInformation;
    QString deviceVersion;
    QString serialNumber;
    QString report;
};

ReaderConnection connectReader(int &readerHandle)
{
    ReaderConnection connection;
    // One busy span for the whole sequence of calls.
    const BusySpan span;
    if (readerHandle > 0) {
        // Reopening: whatever the close answers, the open below decides.
        blockingCall(ICC_Reader_Close, readerHandle);
        readerHandle = 0;
    }
    // The device name goes in and may come back changed.
    const OutputBuffer deviceName(SSCARD_DEVICE_NAME_SIZE);
    qstrcpy(deviceName.text(), "AUTO");
    readerHandle = blockingCall(ICC_Reader_Open, deviceName.text());
    // The first call that did not keep to its buffer makes the report.
    std::optional<DriverCall::Result> fault =
        deviceName.fault(driverFunctionName(ICC_Reader_Open), Content::Text);
    // A reader text, or nothing when the driver did not keep to its buffer.
    const auto readerText = [&fault](auto *function, auto... arguments) {
        const OutputBuffer buffer(SSCARD_INFO_SIZE);
        blockingCall(function, arguments..., buffer.text());
        std::optional<DriverCall::Result> own =
            buffer.fault(driverFunctionName(function), Content::Text);
        if (!own)
            return QString::fromUtf8(buffer.textBytes());
        if (!fault)
            fault = std::move(own);
        return QString();
    };
    if (readerHandle > 0) {
        connection.libraryInformation = readerText(ICC_Reader_Libinfo);
        int versionLength = 0;
        connection.deviceVersion = readerText(ICC_Reader_Version, readerHandle, &versionLength);
        connection.serialNumber = readerText(ICC_Reader_GetDevID, readerHandle);
    }
    if (fault)
        connection.report = DriverCall::failureText(translated("建立连接"), *fault);
    else if (readerHandle <= 0)
        connection.report = translated("建立连接失败.status:[%1]").arg(readerHandle);
    else
        connection.report = translated("建立连接成功.");
    return connection;
}

QString disconnectReader(int &readerHandle)
{
    const int status = blockingCall(ICC_Reader_Close, readerHandle);
    readerHandle = 0;
    return status == 0 ? translated("断开连接成功.")
                       : translated("断开连接失败.status:[%1]").arg(status);
}

QString powerOn(int readerHandle, uint8_t seat)
{
    const OutputBuffer atr(SSCARD_ATR_SIZE);
    const int length = blockingCall(ICC_Reader_PowerOn, readerHandle, seat, atr.bytes());
    if (const auto fault = atr.fault(driverFunctionName(ICC_Reader_PowerOn), Content::Bytes))
        return DriverCall::failureText(translated("上电"), *fault);
    if (length <= 0)
        return translated("上电失败.status:[%1]").arg(length);
    const QByteArray hex = leadingBytes(atr, length).toHex().toUpper();
    return translated("上电成功.atr:[%1]").arg(QString::fromLatin1(hex));
}

QString powerOff(int readerHandle, uint8_t seat)
{
    const int status = blockingCall(ICC_Reader_PowerOff, readerHandle, seat);
    return status == 0 ? translated("下电成功.") : translated("下电失败.status:[%1]").arg(status);
}

// What "APDU" comes to: the report, and the response in hexadecimal, empty
// unless the exchange succeeded.
struct ApduExchange
{
    QString report;
    QString response;
};

ApduExchange exchangeApdu(int readerHandle, uint8_t seat, const QString &sendData)
{
    const CommandApdu command = commandApduFrom(sendData);
    if (command.refused())
        return {command.refusal, {}};
    const OutputBuffer response(SSCARD_RESPONSE_SIZE);
    const int length = blockingCall(
        ICC_Reader_Application, readerHandle, seat, command.bytes.size(),
        reinterpret_cast<const unsigned char *>(command.bytes.constData()), response.bytes());
    if (const auto fault =
            response.fault(driverFunctionName(ICC_Reader_Application), Content::Bytes))
        return {DriverCall::failureText(translated("发送APDU"), *fault), {}};
    if (length <= 0)
        return {translated("发送APDU失败.status:[%1]").arg(length), {}};
    const QByteArray hex = leadingBytes(response, length).toHex(' ').toUpper();
    return {translated("发送APDU成功."), QString::fromLatin1(hex)};
}

QString askForPassword(int readerHandle)
{
    // What the operator typed is never turned into a string, and is wiped
    // before the buffer serves another call.
    const OutputBuffer password(SSCARD_INFO_SIZE);
    const int status = blockingCall(ICC_Reader_GetPassword, readerHandle, kPasswordPromptMode,
                                    kPasswordMaxLength, kPasswordTimeoutSeconds, password.text());
    const auto fault = password.fault(driverFunctionName(ICC_Reader_GetPassword), Content::Text);
    const int typed = fault ? 0 : characterCount(password.textBytes());
    password.wipe();
    if (fault)
        return DriverCall::failureText(translated("GetPassword"), *fault);
    if (status != 0)
        return translated("GetPassword失败.status:[%1]").arg(status);
    return translated("GetPassword成功.password:[%1]").arg(QString(typed, QLatin1Char('*')));
}

// One button of the reader page and the line its click adds to the tip log.
struct ReaderOperation
{
    QPushButton *button;
    std::function<QString()> report;
};

} // namespace

void MainWindow::initSSCardNativeForm()
{
    cardSeatNames_ << QStringLiteral("1:CPU") << QStringLiteral("2:ContactlessCPU")
                   << QStringLiteral("17:PSAM1") << QStringLiteral("18:PSAM2")
                   << QStringLiteral("19:PSAM3") << QStringLiteral("20:PSAM4");
    cardSeatCodes_ << 1 << 2 << 17 << 18 << 19 << 20;
    ui_->cbox_native_cardSeat->addItems(cardSeatNames_);
    // A log: an undo would take reports out of it, and every append would
    // grow the undo stack.
    ui_->tedit_native_tip->setUndoRedoEnabled(false);

    // Every input is read when the button is clicked, never before.
    const std::vector<ReaderOperation> operations{
        {ui_->btn_native_connect,
         [this] {
             const ReaderConnection connection = connectReader(readerHandle_);
             ui_->ledit_native_nativeLibraryInfo->setText(connection.libraryInformation);
             ui_->ledit_native_deviceVersion->setText(connection.deviceVersion);
             ui_->ledit_native_SNR->setText(connection.serialNumber);
             return connection.report;
         }},
        {ui_->btn_native_disconnect, [this] { return disconnectReader(readerHandle_); }},
        {ui_->btn_native_getStatus, [this] { return slotStatus(readerHandle_, cardSeatCode()); }},
        {ui_->btn_native_powerOn, [this] { return powerOn(readerHandle_, cardSeatCode()); }},
        {ui_->btn_native_powerOff, [this] { return powerOff(readerHandle_, cardSeatCode()); }},
        {ui_->btn_native_APDU,
         [this] {
             // A response shown after a failed or refused exchange would pass
             // for its answer.
             ui_->tedit_native_receiveData->clear();
             const ApduExchange exchange = exchangeApdu(readerHandle_, cardSeatCode(),
                                                        ui_->tedit_native_sendData->toPlainText());
             if (!exchange.response.isEmpty())
                 ui_->tedit_native_receiveData->setPlainText(exchange.response);
             return exchange.report;
         }},
        {ui_->btn_native_getPassword, [this] { return askForPassword(readerHandle_); }},
    };

    for (const ReaderOperation &operation : operations) {
        connect(operation.button, &QPushButton::clicked, this,
                [this, operation] { showNativeMsgToTip(operation.report(), TipAppend, TipTime); });
    }
    connect(ui_->btn_native_clearTip, &QPushButton::clicked, this,
            [this] { showNativeMsgToTip(QString(), TipClear, TipTime); });
}

// The slot is looked up by the entry's text, not by the digits it starts with.
uint8_t MainWindow::cardSeatCode() const
{
    const int position = cardSeatNames_.indexOf(ui_->cbox_native_cardSeat->currentText());
    return static_cast<uint8_t>(cardSeatCodes_.at(position));
}

void MainWindow::showNativeMsgToTip(QString msg, TipFlags flag, TipDateTimeFlags)
{
    const QString stamp =
        QStringLiteral("[%1]:").arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")));
    QPlainTextEdit *tip = ui_->tedit_native_tip;
    switch (flag) {
    case TipClear:
        tip->clear();
        break;
    case TipAppend: {
        // The document's length without its closing paragraph separator is
        // the plain text's length, and unlike toPlainText() costs nothing on a
        // long log.
        if (tip->document()->characterCount() - 1 > kLongestKeptTipLog)
            tip->clear();
        // Inserted at the end rather than set anew, so that an append does not
        // rebuild the whole log.
        QTextCursor end(tip->document());
        end.movePosition(QTextCursor::End);
        end.insertText(stamp + msg + QLatin1Char('\n'));
        tip->moveCursor(QTextCursor::End);
        break;
    }
    }
}
