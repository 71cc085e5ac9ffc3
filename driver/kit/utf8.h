// UTF-8 as the driver interface uses it: every text a driver takes or
// answers is UTF-8, and a text cut to fit a buffer is cut between
// characters.
#pragma once

#include <cstddef>
#include <string_view>

namespace sscard::kit::utf8 {

// The length of the well-formed UTF-8 sequence that starts at text[pos]
// (1 for ASCII), or 0 when the bytes there are not one: a stray
// continuation byte, an overlong form, a surrogate, a code point past
// U+10FFFF or a sequence cut short.
std::size_t sequenceLength(std::string_view text, std::size_t pos);

bool isValid(std::string_view text);

// The longest prefix of text of at most size bytes that ends at a character
// boundary.
std::string_view prefix(std::string_view text, std::size_t size);

// Characters, with each byte of an ill-formed sequence counted as one.
std::size_t characterCount(std::string_view text);

} // namespace sscard::kit::utf8
