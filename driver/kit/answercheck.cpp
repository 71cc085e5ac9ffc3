#include "answercheck.h"

#include "fencedbuffer.h"
#include "utf8.h"

#include <cstdint>
#include <cstring>

namespace sscard::kit {

namespace {

std::string bufferName(std::size_t size)
{
    return "the " + std::to_string(size) + "-byte buffer";
}

} // namespace

std::size_t bytesPastEnd(const unsigned char *guard, std::size_t guardSize)
{
    return endOfLastOther(guard, guardSize, kGuardByte);
}

std::string_view bufferText(const unsigned char *buffer, std::size_t size)
{
    const char *text = reinterpret_cast<const char *>(buffer);
    return {text, ::strnlen(text, size)};
}

std::vector<std::string> checkAnswer(const contract::Function &function, int status,
                                     const unsigned char *buffer, std::optional<int> versionLength)
{
    const contract::Parameter *answer = function.answerBuffer();
    if (answer == nullptr || buffer == nullptr)
        return {};
    return checkAnswer(function, status, buffer, versionLength,
                       bytesPastEnd(buffer + answer->size));
}

std::vector<std::string> checkAnswer(const contract::Function &function, int status,
                                     const unsigned char *buffer, std::optional<int> versionLength,
                                     std::size_t past)
{
    std::vector<std::string> notes;
    const contract::Parameter *answer = function.answerBuffer();
    if (answer == nullptr || buffer == nullptr)
        return notes;
    const std::size_t size = answer->size;
    const bool succeeded = function.succeeded(status);

    if (past > 0)
        notes.push_back("wrote " + std::string(past == kGuardSize ? "at least " : "") +
                        std::to_string(past) + " bytes past " + bufferName(size));

    if (answer->kind == contract::Kind::BytesOut) {
        if (succeeded && static_cast<std::size_t>(status) > size) {
            notes.push_back("length " + std::to_string(status) + ", more than " + bufferName(size));
        } else if (succeeded) {
            // The buffer was zero-filled: what the driver wrote ends at its
            // last byte that is not zero.
            const std::size_t written = endOfLastOther(buffer, size, 0);
            if (written > static_cast<std::size_t>(status))
                notes.push_back("length " + std::to_string(status) + ", but " +
                                std::to_string(written) + " bytes written");
        }
        return notes;
    }

    const std::string_view text = bufferText(buffer, size);
    if (text.size() == size)
        notes.push_back("no terminating zero within " + bufferName(size));
    if (!utf8::isValid(text))
        notes.push_back("invalid UTF-8");
    if (!succeeded && text.empty() && function.isCardFunction())
        notes.push_back("failure with an empty message");
    if (succeeded && versionLength) {
        const int length = *versionLength;
        if (length < 0 || static_cast<std::size_t>(length) > size)
            notes.push_back("versionLength " + std::to_string(length) + " outside 0 to " +
                            std::to_string(size));
        else if (static_cast<std::size_t>(length) != text.size())
            notes.push_back("versionLength " + std::to_string(length) + ", but the text has " +
                            std::to_string(text.size()) + " bytes");
    }
    return notes;
}

} // namespace sscard::kit
