// The secure-messaging formats that the card and the encryption machine share:
// authentication codes over a challenge, the debit MAC, the PIN block and the
// command headers of PIN reset and unblock.
#pragma once

#include "bytes.h"
#include "crypto.h"
#include "fields.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim::protocol {

constexpr std::size_t kChallengeSize = 8;
constexpr std::size_t kAuthSize = 8;
constexpr std::size_t kCommandMacSize = 4;
constexpr std::size_t kHeaderSize = 5;

// Authentication data over a challenge: the first 8 bytes of its CBC-MAC.
Bytes authCode(Algorithm algorithm, const Bytes &key, const Bytes &challenge);
// PUK authentication: the challenge followed by the PUK's digits.
Bytes pukAuthCode(Algorithm algorithm, const Bytes &key, const Bytes &challenge,
                  const std::string &puk);

// What the debit MAC covers: challenge, transaction number, both amounts in
// cents (4 bytes each, big-endian) and the time in 7 BCD bytes.
Bytes debitMacInput(const Bytes &challenge, std::uint32_t number, const DebitInfo &debit);
Bytes debitMac(Algorithm algorithm, const Bytes &key, const Bytes &challenge, std::uint32_t number,
               const DebitInfo &debit);

// Packed BCD: two digits a byte, an odd count padded with F.
Bytes bcd(std::string_view digits);
// count digits of packed BCD from offset (an odd count followed by F);
// nothing when a digit is not 0 to 9 or the bytes end first.
std::optional<std::string> bcdDigits(const Bytes &bytes, std::size_t offset, std::size_t count);
// The digits before the F padding that fills the rest of the bytes.
std::optional<std::string> paddedBcdDigits(const Bytes &bytes);

// Length, BCD digits (odd count padded with F), then ISO/IEC 9797-1 padding
// to one block: 8 bytes under 3DES, 16 under SM4.
Bytes pinBlock(const std::string &pin, std::size_t block);
std::optional<std::string> parsePinBlock(const Bytes &block);

Bytes reloadHeader(std::size_t encryptedSize); // 84 5E 00 00 Lc
Bytes unblockHeader();                         // 84 24 00 00 04
// The MAC of a step-3 command: CBC-MAC over header and data, the card's
// second challenge as initial vector, first 4 bytes.
Bytes commandMac(Algorithm algorithm, const Bytes &key, const Bytes &challenge,
                 const Bytes &headerAndData);

} // namespace sim::protocol
