/*
 * Converts between raw bytes and text for the other modules. Hexadecimal goes through OpenSSL in
 * both directions, and text bound for a log or a caller's buffer is walked or cut by whole UTF-8
 * sequences. The functions keep no state.
 */
#include "bytes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace sim {

std::string toHex(const Bytes &bytes)
{
    if (bytes.empty())
        return {};
    // The extra byte holds the NUL that OpenSSL writes, and the later resize drops it: two bytes
    // need a buffer of 5 and give 4 digits.
    std::string text(bytes.size() * 2 + 1, '\0');
    std::size_t length = 0;
    OPENSSL_buf2hexstr_ex(text.data(), text.size(), &length, bytes.data(), bytes.size(), '\0');
    text.resize(bytes.size() * 2);
    return text;
}

bool isHex(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) {
        return OPENSSL_hexchar2int(static_cast<unsigned char>(c)) >= 0;
    });
}

std::optional<Bytes> fromHex(std::string_view text)
{
    // Checking the digits first also refuses an embedded NUL, which would end the C string below
    // early. Empty text passes and gives empty bytes, not nullopt.
    if (text.size() % 2 != 0 || !isHex(text))
        return std::nullopt;
    Bytes bytes(text.size() / 2);
    std::size_t length = 0;
    if (!bytes.empty() && OPENSSL_hexstr2buf_ex(bytes.data(), bytes.size(), &length,
                                                std::string(text).c_str(), '\0') != 1)
        return std::nullopt;
    return bytes;
}

std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        const std::size_t length = utf8::sequenceLength(text, pos);
        // A backslash is escaped too, so a literal "\x0A" in the input can't be mistaken for an
        // escaped newline. A failing byte is escaped alone and scanning resumes at the next one.
        if (length > 1 || (length == 1 && byte >= 0x20 && byte != 0x7F && byte != '\\')) {
            out.append(text.substr(pos, length));
            pos += length;
            continue;
        }
        out += "\\x" + toHex({byte});
        ++pos;
    }
    return out;
}

std::size_t copyText(std::string_view text, char *buffer, std::size_t size)
{
    if (buffer == nullptr || size == 0)
        return 0;
    // One byte is kept back for the NUL, so a size of 1 yields an empty string and answers 0.
    const std::string_view cut = utf8::prefix(text, size - 1);
    std::memcpy(buffer, cut.data(), cut.size());
    buffer[cut.size()] = '\0';
    return cut.size();
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes take(const Bytes &bytes, std::size_t count)
{
    return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(std::min(count, bytes.size())));
}

} // namespace sim
