#include "callcodec.h"

namespace sscard::spy::wire {

Writer encodeGreeting(const Greeting &greeting)
{
    Writer writer;
    writer.number<std::uint8_t>(greeting.loaded);
    writer.text(greeting.failure);
    for (const bool missing : greeting.missing)
        writer.number<std::uint8_t>(missing);
    return writer;
}

bool decodeGreeting(Reader &reader, Greeting &greeting)
{
    greeting.loaded = reader.number<std::uint8_t>() != 0;
    greeting.failure = reader.bytes();
    for (bool &missing : greeting.missing)
        missing = reader.number<std::uint8_t>() != 0;
    return !reader.failed() && reader.atEnd();
}

Writer encodeReply(int status, std::int64_t microseconds, const kit::CallFrame &frame)
{
    Writer writer;
    writer.number<std::int32_t>(status);
    writer.number<std::int64_t>(microseconds);
    for (const kit::CallFrame::Output &output : frame.outputs()) {
        const std::string_view written = output.written();
        writer.bytes(written.data(), written.size());
        writer.bytes(output.buffer.data() + output.buffer.size(), output.buffer.bytesPastEnd());
    }
    return writer;
}

std::optional<std::int64_t> Reply::readAnswer(kit::CallFrame &frame)
{
    // Read whole before anything is laid into the frame: a reply cut short
    // leaves no half answer behind.
    struct Part
    {
        std::string_view written;
        std::string_view guard;
    };
    std::array<Part, contract::kMaxParameters> parts{};
    const auto microseconds = reader.number<std::int64_t>();
    const std::span<kit::CallFrame::Output> outputs = frame.outputs();
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const std::size_t size = outputs[i].buffer.size();
        parts[i] = {reader.bytes(), reader.bytes()};
        const bool lengthWhole =
            outputs[i].carried != kit::Carried::LengthOut || parts[i].written.size() == size;
        if (parts[i].written.size() > size || parts[i].guard.size() > kit::kGuardSize ||
            !lengthWhole)
            return std::nullopt;
    }
    if (reader.failed() || !reader.atEnd() || microseconds < 0)
        return std::nullopt;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        unsigned char *data = outputs[i].buffer.data();
        const std::size_t size = outputs[i].buffer.size();
        const auto &[written, guard] = parts[i];
        if (!written.empty())
            std::memcpy(data, written.data(), written.size());
        // A text in place ends where the driver's ends, not where the
        // caller's did.
        if (kit::holdsText(outputs[i].carried) && written.size() < size)
            data[written.size()] = '\0';
        if (!guard.empty())
            std::memcpy(data + size, guard.data(), guard.size());
    }
    return microseconds;
}

} // namespace sscard::spy::wire
