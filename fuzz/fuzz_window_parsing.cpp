// The window's handling of what a driver answers, on any bytes a driver may
// leave in the output buffer: the text ends inside the buffer, AnalysisData
// fills at most 20 terminated fields that are the answer's own, the check
// information comes from fields 3 and 2, and the result texts are built.
//
// The input is the driver's answer, written into a buffer of exactly the
// output buffer's size as it is (cut to the buffer, with no NUL added); an
// input that starts with 0xFF fills the whole buffer with copies of the
// rest, as a driver that writes to the end of the buffer without a NUL. The
// buffer is a heap block of its own, so that a read past it is reported.
#include "SSCardDriver.h"
#include "benchstatus.h"
#include "driveranswer.h"

#include "fuzzsupport.h"

#include <QList>
#include <QTextCodec>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What the driver leaves in the buffer.
std::vector<std::uint8_t> answerBytes;

bool isUtf8(const QByteArray &bytes)
{
    QTextCodec::ConverterState state;
    QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

void setAnswer(const std::uint8_t *data, std::size_t size)
{
    if (size > 1 && data[0] == 0xFF) {
        answerBytes.resize(SSCARD_OUT_SIZE);
        for (std::size_t i = 0; i < answerBytes.size(); ++i)
            answerBytes[i] = data[1 + i % (size - 1)];
    } else {
        answerBytes.assign(data, data + std::min<std::size_t>(size, SSCARD_OUT_SIZE));
    }
}

// The answer as the window takes it: up to the first NUL inside the buffer.
QByteArray answerText()
{
    const auto end = std::find(answerBytes.begin(), answerBytes.end(), 0);
    return QByteArray(reinterpret_cast<const char *>(answerBytes.data()),
                      static_cast<int>(end - answerBytes.begin()));
}

void checkFields(const QByteArray &answer)
{
    const QList<QByteArray> segments = answer.split('|'); // the last one follows the last bar
    char fields[DriverCall::kFieldCount][DriverCall::kFieldSize] = {};
    const int count = DriverCall::AnalysisData(answer.constData(), fields);
    fuzz::require(count == std::min(segments.size() - 1, DriverCall::kFieldCount),
                  "one field per bar, at most 20");
    for (int i = 0; i < DriverCall::kFieldCount; ++i) {
        const void *end = std::memchr(fields[i], 0, DriverCall::kFieldSize);
        fuzz::require(end != nullptr, "every field is terminated");
        const QByteArray field(fields[i]);
        if (i >= count) {
            fuzz::require(field.isEmpty(), "fields past the count stay empty");
            continue;
        }
        fuzz::require(segments[i].startsWith(field), "a field is the start of its segment");
        if (segments[i].size() < DriverCall::kFieldSize)
            fuzz::require(field == segments[i], "a short field is whole");
        if (isUtf8(segments[i]))
            fuzz::require(isUtf8(field), "a cut field stays UTF-8");
    }
    if (count >= 4 && segments[2].size() < DriverCall::kFieldSize &&
        segments[3].size() < DriverCall::kFieldSize && isUtf8(segments[2]) && isUtf8(segments[3]))
        fuzz::require(DriverCall::checkInformationFrom(answer) ==
                          QString::fromUtf8(segments[3] + '|' + segments[2] + '|'),
                      "the check information is field 3, then field 2");
}

void checkInputs(const QByteArray &answer)
{
    const QString typed = QString::fromUtf8(answer);
    const QString cleaned = DriverCall::removeWhiteSpace(typed);
    fuzz::require(std::none_of(cleaned.begin(), cleaned.end(), [](QChar c) { return c.isSpace(); }),
                  "no white space is left");
    fuzz::require(DriverCall::cleanedInput(typed) == cleaned.toUtf8(), "cleaned input is UTF-8");

    const QList<QByteArray> parts = answer.split('|');
    const QString amount = QString::fromUtf8(parts.value(0));
    const QString total = QString::fromUtf8(parts.value(1));
    const QString time = QString::fromUtf8(parts.value(2));
    const DriverCall::DebitInformation debit = DriverCall::debitInformation(amount, total, time);
    if (!debit.refused())
        fuzz::require(debit.text == (amount + '|' + total + '|' + time + '|').toUtf8(),
                      "the debit information is the three texts as typed");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    setAnswer(data, size);
    const QByteArray answer = answerText();
    const bool terminated =
        answerBytes.size() < SSCARD_OUT_SIZE ||
        std::find(answerBytes.begin(), answerBytes.end(), 0) != answerBytes.end();

    for (const int status : {0, -12}) {
        // What the zero fill leaves after a short answer.
        std::vector<char> whole(answerBytes.begin(), answerBytes.end());
        whole.resize(SSCARD_OUT_SIZE, '\0');
        const DriverCall::Result result =
            DriverCall::textAnswer("iReadCardBas", status, whole.data(), whole.size(), 0);
        if (terminated) {
            fuzz::require(result.status == status, "a terminated answer keeps its status");
            fuzz::require(result.text == QString::fromUtf8(answer),
                          "the result is the buffer's text up to its end");
        } else {
            fuzz::require(result.status == sscard::contract::kStatusUnterminated,
                          "a full buffer without a zero byte fails the call");
        }
        const DriverCall::BasicInformation information =
            DriverCall::basicInformationFrom(result, answer);
        if (information.result.succeeded())
            fuzz::require(information.checkInformation == DriverCall::checkInformationFrom(answer),
                          "a read's check information comes from its answer");
        else
            fuzz::require(information.checkInformation.isEmpty(),
                          "a failed read has no check information");
        DriverCall::basicInformationFailureText(information.result);
        DriverCall::directPageText(QStringLiteral("读基本信息"), information.result);
        DriverCall::hsmPageText(QStringLiteral("读基本信息"), information.result);

        const std::size_t overrun = 1 + size % 4096;
        const DriverCall::Result overrunResult =
            DriverCall::textAnswer("iReadCardBas", status, whole.data(), whole.size(), overrun);
        fuzz::require(overrunResult.status == sscard::contract::kStatusWrotePastBuffer &&
                          overrunResult.text.contains(QString::number(overrun)),
                      "a write past the buffer fails the call and says how far");
    }

    checkFields(answer);
    checkInputs(answer);
    return 0;
}
