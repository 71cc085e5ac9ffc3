#ifndef DRIVERANSWER_H
#define DRIVERANSWER_H

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <optional>

// What the window makes of the driver's answers and of the operator's inputs,
// apart from the calls themselves: the clean-up of text inputs, the reading
// of an output buffer, the result texts and the splitting of field strings.
// Needs Qt Core only.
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

struct Result
{
    int status = 0;
    QString text;

    bool succeeded() const { return status == 0; }
};

// Why what a driver left in an output buffer of size bytes cannot be taken
// as the answer of one call of function (named in the message): it wrote
// bytesPastEnd bytes past the buffer, or, for a text buffer (text given),
// left no zero byte within size. The fault is a result with a status of the
// bench's own; nothing when the buffer may be read. Reads no byte past size.
std::optional<Result> bufferFault(const char *function, std::size_t size, std::size_t bytesPastEnd,
                                  const char *text = nullptr);
// A text buffer's result: its fault, or the driver's status and the text.
Result textAnswer(const char *function, int status, const char *text, std::size_t size,
                  std::size_t bytesPastEnd);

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

// A basic-information read's outcome from its result and the answer's bytes.
BasicInformation basicInformationFrom(const Result &result, const QByteArray &answer);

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

#endif // DRIVERANSWER_H
