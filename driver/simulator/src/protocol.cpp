/*
 * Builds and reads the exact byte layouts behind the authentication codes, the debit MAC and the
 * PIN commands. Every code is a CBC-MAC cut to a fixed length; what differs is the input and
 * whether the challenge is part of the data or the initial vector. The BCD helpers serve both the
 * debit time and the PIN block. Parsing is strict and answers nothing on malformed bytes, while
 * the builders rely on their callers for well-formed input.
 */
#include "protocol.h"

namespace sim::protocol {

namespace {

void appendBigEndian(Bytes &out, std::uint64_t value, std::size_t size)
{
    // The highest byte goes first: 1000 in four bytes becomes 00 00 03 E8. Bits above the given
    // size are dropped.
    for (std::size_t i = size; i > 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * (i - 1))));
}

std::uint8_t nibble(const Bytes &bytes, std::size_t offset, std::size_t index)
{
    // Even indexes are the high half of a byte. There is no bounds check here, so callers must
    // check the range first.
    const std::uint8_t byte = bytes[offset + index / 2];
    return index % 2 == 0 ? byte >> 4 : byte & 0x0F;
}

} // namespace

Bytes bcd(std::string_view digits)
{
    Bytes out;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const std::uint8_t high = static_cast<std::uint8_t>(digits[i] - '0');
        // "123" becomes 12 3F. The characters must be decimal digits, as they are not checked
        // here.
        const std::uint8_t low =
            i + 1 < digits.size() ? static_cast<std::uint8_t>(digits[i + 1] - '0') : 0x0F;
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

std::optional<std::string> bcdDigits(const Bytes &bytes, std::size_t offset, std::size_t count)
{
    if (offset + (count + 1) / 2 > bytes.size())
        return std::nullopt;
    std::string digits;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t digit = nibble(bytes, offset, i);
        if (digit > 9)
            return std::nullopt;
        digits.push_back(static_cast<char>('0' + digit));
    }
    // For an odd count the next nibble lies in the same last byte, so the range check above covers
    // it too. Three digits from 12 34 are refused, from 12 3F accepted.
    if (count % 2 == 1 && nibble(bytes, offset, count) != 0x0F)
        return std::nullopt;
    return digits;
}

std::optional<std::string> paddedBcdDigits(const Bytes &bytes)
{
    const std::size_t nibbles = bytes.size() * 2;
    std::size_t count = 0;
    while (count < nibbles && nibble(bytes, 0, count) != 0x0F)
        ++count;
    // After the first F only F may follow: 12 3F FF gives "123", but 12 F3 gives nothing. Bytes
    // that are all F give an empty string, not a missing one.
    for (std::size_t i = count; i < nibbles; ++i)
        if (nibble(bytes, 0, i) != 0x0F)
            return std::nullopt;
    return bcdDigits(bytes, 0, count);
}

Bytes authCode(Algorithm algorithm, const Bytes &key, const Bytes &challenge)
{
    return take(cbcMac(algorithm, key, {}, challenge), kAuthSize);
}

Bytes pukAuthCode(Algorithm algorithm, const Bytes &key, const Bytes &challenge,
                  const std::string &puk)
{
    return take(cbcMac(algorithm, key, {}, concat({challenge, Bytes(puk.begin(), puk.end())})),
                kAuthSize);
}

Bytes debitMacInput(const Bytes &challenge, std::uint32_t number, const DebitInfo &debit)
{
    // With an 8-byte challenge and a 14-digit time this is 8 + 4 + 4 + 4 + 7 = 27 bytes. Any
    // change of order or width changes the MAC.
    Bytes data = challenge;
    appendBigEndian(data, number, 4);
    appendBigEndian(data, static_cast<std::uint64_t>(debit.amountCents), 4);
    appendBigEndian(data, static_cast<std::uint64_t>(debit.totalCents), 4);
    const Bytes time = bcd(debit.time);
    data.insert(data.end(), time.begin(), time.end());
    return data;
}

Bytes debitMac(Algorithm algorithm, const Bytes &key, const Bytes &challenge, std::uint32_t number,
               const DebitInfo &debit)
{
    return take(cbcMac(algorithm, key, {}, debitMacInput(challenge, number, debit)), kAuthSize);
}

Bytes pinBlock(const std::string &pin, std::size_t block)
{
    // The PIN "123456" in an 8-byte block gives 06 12 34 56 80 00 00 00. Twelve digits still fit,
    // as 1 + 6 + 1 bytes.
    Bytes data{static_cast<std::uint8_t>(pin.size())};
    const Bytes digits = bcd(pin);
    data.insert(data.end(), digits.begin(), digits.end());
    return padIso9797(data, block);
}

std::optional<std::string> parsePinBlock(const Bytes &block)
{
    if (block.empty())
        return std::nullopt;
    const std::size_t length = block[0];
    const std::size_t digitBytes = (length + 1) / 2;
    // The size test stands before the access to the marker byte, which it keeps inside the block.
    if (length < 4 || length > 12 || 1 + digitBytes >= block.size() ||
        block[1 + digitBytes] != 0x80)
        return std::nullopt;
    for (std::size_t i = 2 + digitBytes; i < block.size(); ++i)
        if (block[i] != 0x00)
            return std::nullopt;
    return bcdDigits(block, 1, length);
}

Bytes reloadHeader(std::size_t encryptedSize)
{
    // The length byte counts the MAC as well: 8 encrypted bytes give 0C, 16 give 14.
    return {0x84, 0x5E, 0x00, 0x00, static_cast<std::uint8_t>(encryptedSize + kCommandMacSize)};
}

Bytes unblockHeader()
{
    return {0x84, 0x24, 0x00, 0x00, static_cast<std::uint8_t>(kCommandMacSize)};
}

Bytes commandMac(Algorithm algorithm, const Bytes &key, const Bytes &challenge,
                 const Bytes &headerAndData)
{
    return take(cbcMac(algorithm, key, challenge, headerAndData), kCommandMacSize);
}

} // namespace sim::protocol
