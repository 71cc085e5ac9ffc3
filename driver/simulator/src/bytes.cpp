#include "bytes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// Length of the valid UTF-8 sequence starting at text[pos], 0 if invalid.
std::size_t utf8SequenceLength(std::string_view text, std::size_t pos)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    std::size_t length;
    unsigned int min;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (pos + length > text.size())
        return 0;
    unsigned int code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(pos + i) & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

std::string toHex(const Bytes &bytes)
{
    if (bytes.empty())
        return {};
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
    if (text.size() % 2 != 0 || !isHex(text))
        return std::nullopt;
    Bytes bytes(text.size() / 2);
    std::size_t length = 0;
    if (!bytes.empty() && OPENSSL_hexstr2buf_ex(bytes.data(), bytes.size(), &length,
                                                std::string(text).c_str(), '\0') != 1)
        return std::nullopt;
    return bytes;
}

bool isValidUtf8(std::string_view text)
{
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length = utf8SequenceLength(text, pos);
        if (length == 0)
            return false;
        pos += length;
    }
    return true;
}

std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        const std::size_t length = utf8SequenceLength(text, pos);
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

std::string_view truncateUtf8(std::string_view text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    std::size_t end = maxBytes;
    // Step back over continuation bytes to the lead byte of a cut sequence.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

std::size_t copyText(std::string_view text, char *buffer, std::size_t size)
{
    if (buffer == nullptr || size == 0)
        return 0;
    const std::string_view cut = truncateUtf8(text, size - 1);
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
