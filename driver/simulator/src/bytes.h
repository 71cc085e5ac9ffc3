// Byte strings, hexadecimal text and UTF-8 checks shared by every module.
#pragma once

#include "utf8.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

using Bytes = std::vector<std::uint8_t>;

// UTF-8 as the driver interface has it: utf8::isValid, utf8::prefix (a text
// cut at a character boundary), utf8::sequenceLength.
namespace utf8 = sscard::kit::utf8;

std::string toHex(const Bytes &bytes);
// Upper or lower case digits, an even count, nothing else.
std::optional<Bytes> fromHex(std::string_view text);
bool isHex(std::string_view text);

// Valid UTF-8 is kept, control characters and invalid bytes become \xNN, so
// that the text can go into a one-line log whatever it came from.
std::string printable(std::string_view text);

// Copies text into a caller's buffer of size bytes, cut at a UTF-8 boundary,
// always NUL-terminated; nothing happens for a null buffer or a zero size.
// Answers the bytes copied, the NUL not counted.
std::size_t copyText(std::string_view text, char *buffer, std::size_t size);

Bytes concat(std::initializer_list<Bytes> parts);
Bytes take(const Bytes &bytes, std::size_t count);

} // namespace sim
