// A buffer of exactly the size a driver was promised that ends where a page
// the process may not touch begins: a driver that writes (or a caller that
// reads) past it faults instead of corrupting memory silently, even where
// AddressSanitizer does not see the access.  With a guard zone between the
// buffer and that page, an overrun shorter than the zone is caught without
// a fault and measured: the zone is filled with kGuardByte, and what no
// longer holds it tells how far the driver wrote.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sscard::kit {

// The end of the last byte of [data, data + size) that is not value: how far
// a fill with value has been written over, 0 when it has not been.  Reads
// the bytes after that end only, a wide word at a time: it costs about half
// of filling them again.
std::size_t endOfLastOther(const unsigned char *data, std::size_t size, unsigned char value);

class FencedBuffer
{
public:
    // Zero-filled, the guard zone filled with kGuardByte; throws
    // std::runtime_error when the pages cannot be had.
    explicit FencedBuffer(std::size_t size, std::size_t guardSize = 0);
    ~FencedBuffer();
    FencedBuffer(const FencedBuffer &) = delete;
    FencedBuffer &operator=(const FencedBuffer &) = delete;

    unsigned char *data() const { return data_; }
    char *text() const { return reinterpret_cast<char *>(data_); }
    std::size_t size() const { return size_; }
    std::size_t guardSize() const { return guardSize_; }
    // Zero-fills the buffer and fills the guard zone afresh, each only as far
    // as it was written over.
    void clear() const;
    // Zero-fills the buffer so, and leaves the guard zone as it is.
    void zeroFill() const;

    // How far past size() a driver wrote: the end of the last guard byte
    // that changed, 0 when none did.
    std::size_t bytesPastEnd() const;
    // Whether a zero byte ends a text within size().
    bool terminated() const;

    // The inaccessible page: [fenceStart(), fenceEnd()), right after the
    // guard zone's last byte.
    std::uintptr_t fenceStart() const
    {
        return reinterpret_cast<std::uintptr_t>(data_ + size_ + guardSize_);
    }
    std::uintptr_t fenceEnd() const;

private:
    std::size_t size_;
    std::size_t guardSize_;
    std::size_t mappedSize_ = 0;
    void *mapping_ = nullptr;
    unsigned char *data_ = nullptr;
};

} // namespace sscard::kit
