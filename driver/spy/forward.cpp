#include "forward.h"

#include "fencedbuffer.h"
#include "utf8.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <utility>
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

std::optional<kit::Value> answerValue(const contract::Function &function, int status,
                                      const Outputs &outputs, const RecordForm &form)
{
    using contract::Kind;
    using kit::Value;
    if (outputs.buffer == nullptr)
        return std::nullopt;
    const std::size_t size = outputs.answer->size;
    if (outputs.answer->kind == Kind::BytesOut) {
        if (!function.succeeded(status))
            return std::nullopt;
        const std::size_t count = std::min<std::size_t>(std::size_t(status), size);
        if (!form.cardholderDataShown && kit::holdsCardholderData(function, *outputs.answer))
            return maskedResponse(outputs.buffer, count);
        return Value::hex(outputs.buffer, count);
    }
    const std::string_view text = kit::bufferText(outputs.buffer, size);
    if (outputs.answer->kind == Kind::SecretTextOut)
        return Value::masked(text);
    // A failure's text is the driver's message, not the card's data.
    if (!form.cardholderDataShown && function.succeeded(status) &&
        kit::holdsCardholderData(function, *outputs.answer))
        return Value::quoted(kit::maskCardholderData(text));
    if (outputs.length)
        return Value::raw("\"" + kit::quotable(text) +
                          "\", versionLength=" + std::to_string(*outputs.length));
    return Value::quoted(text);
}

int recordNotForwarded(Recorder &recorder, contract::Id id, const CallHead &head,
                       kit::Record &record, const Outputs &outputs, int status,
                       const std::string &message, std::string note)
{
    record.status = status;
    if (outputs.callerText != nullptr) {
        const std::string_view shown = kit::utf8::prefix(message, outputs.answer->size - 1);
        std::memcpy(outputs.callerText, shown.data(), shown.size());
        outputs.callerText[shown.size()] = '\0';
        record.answer = kit::Value::quoted(message);
    }
    record.notes.push_back(std::move(note));
    recorder.call(id, head, record);
    return status;
}

} // namespace sscard::spy
