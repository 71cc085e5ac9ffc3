// What a driver left in the buffers of one call, checked against the
// contract: the faults a caller's buffer would suffer or hide.  The spy hands
// a driver buffers laid out as below and checks each call's answer with
// checkAnswer().
#pragma once

#include "drivercontract.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sscard::kit {

// An answer buffer handed to a driver is its documented size, zero-filled,
// followed by kGuardSize bytes of kGuardByte.
inline constexpr unsigned char kGuardByte = 0xA5;
inline constexpr std::size_t kGuardSize = 4096;

// How far past the documented size the driver wrote: the end of the last
// guard byte that no longer holds kGuardByte, 0 when none changed.
std::size_t bytesPastEnd(const unsigned char *guard, std::size_t guardSize = kGuardSize);

// The text in a text buffer: up to its terminating zero, or all size bytes.
std::string_view bufferText(const unsigned char *buffer, std::size_t size);

// One note per fault, each naming what it saw:
//   wrote N bytes past the S-byte buffer
//   no terminating zero within the S-byte buffer
//   invalid UTF-8
//   failure with an empty message (card functions)
//   versionLength N outside 0 to S / versionLength N, but the text has M bytes
//   length N, more than the S-byte buffer / length N, but M bytes written
// buffer is the answer buffer as laid out above (nullptr for a function
// without one or a call not handed one), versionLength what the driver left
// in its length output.
std::vector<std::string> checkAnswer(const contract::Function &function, int status,
                                     const unsigned char *buffer,
                                     std::optional<int> versionLength = std::nullopt);
// The same, for a buffer whose guard zone the caller has already measured:
// bytesPastEnd is what bytesPastEnd() answered for it.
std::vector<std::string> checkAnswer(const contract::Function &function, int status,
                                     const unsigned char *buffer, std::optional<int> versionLength,
                                     std::size_t bytesPastEnd);

} // namespace sscard::kit
