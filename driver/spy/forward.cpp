#include "forward.h"

#include "fencedbuffer.h"
#include "utf8.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <vector>

namespace sscard::spy {

unsigned char *handedBuffer(std::size_t size)
{
    // One buffer of each size a thread: a thread's calls come one at a time.
    thread_local std::map<std::size_t, std::unique_ptr<kit::FencedBuffer>> fenced;
    thread_local std::vector<unsigned char> unfenced;
    try {
        std::unique_ptr<kit::FencedBuffer> &buffer = fenced[size];
        if (!buffer)
            buffer = std::make_unique<kit::FencedBuffer>(size, kit::kGuardSize);
        buffer->clear();
        return buffer->data();
    } catch (const std::exception &) {
        // Without the pages for a fence the guard zone still catches the
        // usual overrun.
        unfenced.assign(size + kit::kGuardSize, kit::kGuardByte);
        std::fill_n(unfenced.begin(), size, 0);
        return unfenced.data();
    }
}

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
