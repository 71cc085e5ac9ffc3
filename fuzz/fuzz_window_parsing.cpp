// The window's handling of what a driver answers, on any bytes a driver may
// leave in the output buffer: the text ends inside the buffer, AnalysisData
// fills at most 20 terminated fields that are the answer's own, the check
// information comes from fields 3 and 2, and the result texts are built.
//
// The input is the driver's answer, written into the buffer as it is (cut to
// the buffer, with no NUL added) by the iReadCardBas of this target; an input
// that starts with 0xFF fills the whole buffer with copies of the rest, as a
// driver that writes to the end of the buffer without a NUL.
#include "drivercall.h"

#include "fuzzsupport.h"

#include <QGuiApplication>
#include <QList>
#include <QTextCodec>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What iReadCardBas leaves in the buffer.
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

extern "C" int iReadCardBas(int cardType, char *out)
{
    std::copy(answerBytes.begin(), answerBytes.end(), out);
    return cardType == 3 ? 0 : -12;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // The busy span around every driver call needs a GUI application.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    setAnswer(data, size);
    const QByteArray answer = answerText();

    for (const int cardType : {3, 1}) {
        const DriverCall::BasicInformation information = DriverCall::readBasicInformation(cardType);
        fuzz::require(information.result.text == QString::fromUtf8(answer),
                      "the result is the buffer's text up to its end");
        if (information.result.succeeded())
            fuzz::require(information.checkInformation == DriverCall::checkInformationFrom(answer),
                          "a read's check information comes from its answer");
        else
            fuzz::require(information.checkInformation.isEmpty(),
                          "a failed read has no check information");
        DriverCall::basicInformationFailureText(information.result);
        DriverCall::directPageText(QStringLiteral("读基本信息"), information.result);
        DriverCall::hsmPageText(QStringLiteral("读基本信息"), information.result);
    }

    checkFields(answer);
    checkInputs(answer);
    return 0;
}
