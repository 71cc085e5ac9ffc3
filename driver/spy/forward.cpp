#include "forward.h"

#include <algorithm>
#include <utility>

namespace sscard::spy {

namespace {

// The bytes of a card's response but its two status bytes, one "**" a byte.
kit::Value maskedResponse(const unsigned char *bytes, std::size_t count)
{
    kit::Value value = kit::Value::hex(bytes, count);
    const std::size_t data = count > 2 ? count - 2 : 0;
    const std::size_t shown = std::min({data * 2, value.text.size(), kit::kTextLimit * 2});
    std::fill_n(value.text.begin(), shown, '*');
    return value;
}

} // namespace

std::optional<kit::Value> answerValue(int status, const kit::CallFrame &frame,
                                      const RecordForm &form)
{
    using contract::Kind;
    using kit::Value;
    const kit::CallFrame::Output *output = frame.answer();
    if (output == nullptr)
        return std::nullopt;
    const contract::Function &function = frame.function();
    const contract::Parameter &answer = function.parameters[output->parameter];
    if (answer.kind == Kind::BytesOut) {
        if (!function.succeeded(status))
            return std::nullopt;
        const std::string_view bytes = frame.bytes(status);
        const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
        if (!form.cardholderDataShown && kit::holdsCardholderData(function, answer))
            return maskedResponse(data, bytes.size());
        return Value::hex(data, bytes.size());
    }
    const std::string_view text = frame.text();
    if (answer.kind == Kind::SecretTextOut)
        return Value::masked(text);
    // A failure's text is the driver's message, not the card's data.
    if (!form.cardholderDataShown && function.succeeded(status) &&
        kit::holdsCardholderData(function, answer))
        return Value::quoted(kit::maskCardholderData(text));
    if (const std::optional<int> length = frame.versionLength())
        return Value::raw("\"" + kit::quotable(text) +
                          "\", versionLength=" + std::to_string(*length));
    return Value::quoted(text);
}

int recordAnswered(Recorder &recorder, contract::Id id, const CallHead &head, kit::Record &record,
                   const kit::CallFrame &frame, int status)
{
    record.status = status;
    record.answer = answerValue(status, frame, recorder.form());
    record.notes = frame.faults(status);
    frame.copyBack();
    recorder.call(id, head, record);
    return status;
}

int recordNotForwarded(Recorder &recorder, contract::Id id, const CallHead &head,
                       kit::Record &record, const kit::CallFrame &frame, int status,
                       const std::string &message, std::string note)
{
    record.status = status;
    if (frame.copyBackMessage(message))
        record.answer = kit::Value::quoted(message);
    record.notes.push_back(std::move(note));
    recorder.call(id, head, record);
    return status;
}

} // namespace sscard::spy
