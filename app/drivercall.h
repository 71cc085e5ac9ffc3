#ifndef DRIVERCALL_H
#define DRIVERCALL_H

#include "SSCardDriver.h"
#include "blockingcall.h"

#include <QByteArray>
#include <QString>

#include <array>

// The steps that every card-function handler takes: clean the text inputs,
// zero-fill the output buffer, call the driver, test the status and turn the
// answer into the page's result text.
namespace DriverCall {

// A text of the window's own, through the translation function with the
// window's context, for the steps that are no MainWindow members.
QString translated(const char *text);

// A text field's content as the driver receives it: every white-space
// character removed, wherever it stands, then UTF-8.
QString removeWhiteSpace(const QString &text);
QByteArray cleanedInput(const QString &plainText);
// The same for a text field (QPlainTextEdit or QTextEdit) read as plain text.
template <typename TextField> QByteArray cleanedInput(const TextField *field)
{
    return cleanedInput(field->toPlainText());
}

// A zero-filled buffer that a driver function writes one text into. Its text
// ends at the first zero byte and never past the buffer's end, so that a
// driver that leaves no terminator cannot make us read on.
template <std::size_t Size> class TextBuffer
{
public:
    char *data() { return m_bytes.data(); }
    int length() const { return static_cast<int>(qstrnlen(m_bytes.data(), Size)); }
    QByteArray bytes() const { return QByteArray(m_bytes.data(), length()); }
    QString text() const { return QString::fromUtf8(m_bytes.data(), length()); }

protected:
    std::array<char, Size> m_bytes{};
};

// What a card function answers into.
using OutputBuffer = TextBuffer<SSCARD_OUT_SIZE>;

struct Result
{
    int status = 0;
    QString text;

    bool succeeded() const { return status == 0; }
};

// Runs one card function as a blocking call; driverCall takes the output
// buffer and returns the status, e.g.
// [&](char *out) { return iReadCardBas(cardType, out); }.
template <typename DriverCallable> Result call(DriverCallable &&driverCall)
{
    OutputBuffer buffer;
    const int status = blockingCall([&] { return driverCall(buffer.data()); });
    return {status, buffer.text()};
}

// "<operation>失败.status:[<status>],msg:[<buffer text>]"
QString failureText(const QString &operation, const Result &result);
// Direct page: "<operation>成功.data:[<buffer text>]" or the failure text.
QString directPageText(const QString &operation, const Result &result);
// Encryption-machine pages: the bare buffer text or the failure text.
QString hsmPageText(const QString &operation, const Result &result);

constexpr int kFieldCount = 20;
constexpr int kFieldSize = 100;

// Splits a field string, each field followed by '|', into fields[0..19].
// The caller zero-fills fields first. Fields after the twentieth are
// ignored and a field is cut to 99 bytes (at a UTF-8 character boundary), so
// that every slot stays terminated. Returns the number of fields stored.
int AnalysisData(const char *text, char (*fields)[kFieldSize]);

// The card check information "<identification code>|<card number>|" taken
// from a basic-information answer: field 3, then field 2.
QString checkInformationFrom(const QByteArray &basicInformation);

struct BasicInformation
{
    Result result;
    QString checkInformation; // empty unless the read succeeded
};

// One iReadCardBas call for the direct page's "读基本信息" and the
// encryption-machine pages' "读校验信息".
BasicInformation readBasicInformation(int cardType);

// The failure text of a basic-information read.
QString basicInformationFailureText(const Result &result);

// The debit information "<amount>|<total amount>|<time>|", each text as typed,
// or, when an amount is not a number, the message to show instead of calling
// the driver (the amount is tested first).
struct DebitInformation
{
    QByteArray text;
    QString refusal; // empty when both amounts are numbers

    bool refused() const { return !refusal.isEmpty(); }
};
DebitInformation debitInformation(const QString &amount, const QString &totalAmount,
                                  const QString &time);

} // namespace DriverCall

#endif // DRIVERCALL_H
