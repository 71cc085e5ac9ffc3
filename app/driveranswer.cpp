/*
 * Turns what the driver left in a buffer into a Result, words that Result for the pages, and
 * prepares the operator's text for the driver. textAnswer lets bufferFault judge the buffer before
 * it reads any text, and the page formatters work from the Result it returns. AnalysisData splits
 * the '|' field strings from which the check information is built. The functions keep no state
 * between calls.
 */
#include "driveranswer.h"

#include "benchstatus.h"

#include <QCoreApplication>

#include <cstring>

namespace DriverCall {

QString translated(const char *text)
{
    return QCoreApplication::translate("MainWindow", text);
}

QString removeWhiteSpace(const QString &text)
{
    // QChar::isSpace is what \s means to Qt's QRegExp: the controls U+0009 to
    // U+000D, U+0085 and every Unicode space, line and paragraph separator.
    // QRegularExpression's \s would leave U+00A0, U+2028 or U+3000 in place.
    QString cleaned;
    // Removal can only shorten the text, so this one allocation is enough for the loop.
    cleaned.reserve(text.size());
    for (const QChar c : text) {
        if (!c.isSpace())
            cleaned.append(c);
    }
    return cleaned;
}

QByteArray cleanedInput(const QString &plainText)
{
    return removeWhiteSpace(plainText).toUtf8();
}

// A buffer with both faults reports the overrun. As text, a size of 4 filled with abcd is a fault,
// while abc and a zero byte passes.
std::optional<Result> bufferFault(const char *function, std::size_t size, std::size_t bytesPastEnd,
                                  const char *text)
{
    const QString name = QString::fromLatin1(function);
    if (bytesPastEnd > 0)
        return Result{sscard::contract::kStatusWrotePastBuffer,
                      translated("驱动在%1中越过%2字节缓冲区的末尾写了%3字节")
                          .arg(name, QString::number(size), QString::number(bytesPastEnd))};
    if (text != nullptr && std::memchr(text, 0, size) == nullptr)
        return Result{sscard::contract::kStatusUnterminated,
                      translated("驱动在%1中写满了%2字节的缓冲区, 没有结束的零字节")
                          .arg(name, QString::number(size))};
    return std::nullopt;
}

// A fault's own status replaces the driver's, even when the driver answered 0.
Result textAnswer(const char *function, int status, const char *text, std::size_t size,
                  std::size_t bytesPastEnd)
{
    if (std::optional<Result> fault = bufferFault(function, size, bytesPastEnd, text))
        return *std::move(fault);
    return {status, QString::fromUtf8(text, static_cast<int>(qstrnlen(text, size)))};
}

QString failureText(const QString &operation, const Result &result)
{
    return operation +
           translated("失败.status:[%1],msg:[%2]").arg(QString::number(result.status), result.text);
}

QString directPageText(const QString &operation, const Result &result)
{
    if (!result.succeeded())
        return failureText(operation, result);
    return operation + translated("成功.data:[%1]").arg(result.text);
}

QString hsmPageText(const QString &operation, const Result &result)
{
    return result.succeeded() ? result.text : failureText(operation, result);
}

// A|BC||D gives the fields A, BC and an empty one and returns 3: D has no '|' after it and is not
// stored.
int AnalysisData(const char *text, char (*fields)[kFieldSize])
{
    const std::size_t length = std::strlen(text);
    std::size_t fieldStart = 0;
    int count = 0;
    for (std::size_t i = 0; i < length && count < kFieldCount; ++i) {
        if (text[i] != '|')
            continue;
        std::size_t fieldLength = i - fieldStart;
        // One ASCII letter and 33 three-byte characters make 100 bytes. The cut at 99 would fall
        // on the last byte of the final character, so the loop steps back to 97, where that
        // character starts, and drops it whole.
        if (fieldLength > kFieldSize - 1) {
            fieldLength = kFieldSize - 1;
            // Back off to the start of a UTF-8 character so none arrives cut.
            while (fieldLength > 0 &&
                   (static_cast<unsigned char>(text[fieldStart + fieldLength]) & 0xC0) == 0x80)
                --fieldLength;
        }
        // Copies no terminator: the zero byte after the field comes from the caller's zero fill.
        std::memcpy(fields[count], text + fieldStart, fieldLength);
        ++count;
        fieldStart = i + 1;
    }
    return count;
}

QString checkInformationFrom(const QByteArray &basicInformation)
{
    char fields[kFieldCount][kFieldSize] = {};
    AnalysisData(basicInformation.constData(), fields);
    // An answer a|b|c|d| gives d|c|. A field that the answer lacks is still all zeros and comes
    // out empty, so a|b| gives ||.
    return QStringLiteral("%1|%2|").arg(QString::fromUtf8(fields[3]), QString::fromUtf8(fields[2]));
}

BasicInformation basicInformationFrom(const Result &result, const QByteArray &answer)
{
    BasicInformation information{result, {}};
    if (result.succeeded())
        information.checkInformation = checkInformationFrom(answer);
    return information;
}

QString basicInformationFailureText(const Result &result)
{
    return failureText(translated("读基本信息"), result);
}

DebitInformation debitInformation(const QString &amount, const QString &totalAmount,
                                  const QString &time)
{
    const auto isNumber = [](const QString &text) {
        bool ok = false;
        text.toDouble(&ok);
        return ok;
    };
    if (!isNumber(amount))
        return {{}, translated("个交+统筹基金支付金额包含无效字符.")};
    if (!isNumber(totalAmount))
        return {{}, translated("本次交易总金额包含无效字符.")};
    return {QStringLiteral("%1|%2|%3|").arg(amount, totalAmount, time).toUtf8(), {}};
}

} // namespace DriverCall
