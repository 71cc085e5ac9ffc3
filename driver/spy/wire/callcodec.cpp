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
    return !reader.failed();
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

std::int64_t Reply::readAnswer(kit::CallFrame &frame)
{
    const auto microseconds = reader.number<std::int64_t>();
    for (kit::CallFrame::Output &output : frame.outputs()) {
        unsigned char *data = output.buffer.data();
        const std::size_t size = output.buffer.size();
        const std::string_view written = reader.bytes();
        if (!written.empty())
            std::memcpy(data, written.data(), std::min(written.size(), size));
        // A text in place ends where the driver's ends, not where the
        // caller's did.
        if (kit::holdsText(output.carried) && written.size() < size)
            data[written.size()] = '\0';
        const std::string_view guard = reader.bytes();
        if (!guard.empty())
            std::memcpy(data + size, guard.data(), std::min(guard.size(), kit::kGuardSize));
    }
    return microseconds;
}

} // namespace sscard::spy::wire
