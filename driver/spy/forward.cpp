#include "forward.h"

#include "utf8.h"

namespace sscard::spy {

std::optional<kit::Value> answerValue(const contract::Function &function, int status,
                                      const Outputs &outputs)
{
    using contract::Kind;
    using kit::Value;
    if (outputs.buffer == nullptr)
        return std::nullopt;
    const std::size_t size = outputs.answer->size;
    if (outputs.answer->kind == Kind::BytesOut) {
        if (!function.succeeded(status))
            return std::nullopt;
        return Value::hex(outputs.buffer, std::min<std::size_t>(std::size_t(status), size));
    }
    const std::string_view text = kit::bufferText(outputs.buffer, size);
    if (outputs.answer->kind == Kind::SecretTextOut)
        return Value::masked(text);
    if (outputs.length)
        return Value::raw("\"" + kit::quotable(text) +
                          "\", versionLength=" + std::to_string(*outputs.length));
    return Value::quoted(text);
}

void answerNotForwarded(const Outputs &outputs, const std::string &message)
{
    if (outputs.callerText == nullptr)
        return;
    const std::string_view shown = kit::utf8::prefix(message, outputs.answer->size - 1);
    std::memcpy(outputs.callerText, shown.data(), shown.size());
    outputs.callerText[shown.size()] = '\0';
}

} // namespace sscard::spy
