// The fenced buffers the targets that call driver code hand it, and how they
// read a text from one and place one in it.
#pragma once

#include "fencedbuffer.h"
#include "fuzzsupport.h"

#include <cstring>
#include <string>

namespace fuzz {

// The buffers the targets hand the code under test are kit::FencedBuffer:
// they end at an inaccessible page, so that a read or a write one byte past
// the end faults at once, even where AddressSanitizer does not see the
// access (libc, memcpy inlined).
using sscard::kit::FencedBuffer;

// The text a driver wrote: it must end with a NUL inside the buffer.
inline std::string writtenText(const FencedBuffer &buffer)
{
    const void *end = std::memchr(buffer.data(), 0, buffer.size());
    require(end != nullptr, "an output text is NUL-terminated inside its buffer");
    return std::string(buffer.text(), static_cast<const unsigned char *>(end) - buffer.data());
}

// Places text with its NUL as the buffer's last bytes; text must fit.
inline const char *place(const FencedBuffer &buffer, const std::string &text)
{
    require(text.size() < buffer.size(), "a placed text fits its buffer");
    char *start = buffer.text() + buffer.size() - text.size() - 1;
    std::memcpy(start, text.data(), text.size());
    return start;
}

} // namespace fuzz
