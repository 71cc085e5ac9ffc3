// The buffers the spy hands a driver in place of the caller's: the
// documented size, zero-filled as the caller's, then the guard zone the
// contract's checks read, then an inaccessible page, so that a driver
// writing past even the guard zone stops at once instead of corrupting the
// spy's memory.
#pragma once

#include <cstddef>

namespace sscard::spy {

// A buffer of size bytes (at most SSCARD_OUT_SIZE) followed by the guard
// zone, valid until the calling thread's next call of guardedBuffer().
unsigned char *guardedBuffer(std::size_t size);

} // namespace sscard::spy
