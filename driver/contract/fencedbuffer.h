// A buffer of exactly the size a driver was promised that ends where a page
// the process may not touch begins: a driver that writes (or a caller that
// reads) one byte past it faults at that byte instead of corrupting memory
// silently, even where AddressSanitizer does not see the access.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sscard::contract {

class FencedBuffer
{
public:
    // Zero-filled; throws std::runtime_error when the pages cannot be had.
    explicit FencedBuffer(std::size_t size);
    ~FencedBuffer();
    FencedBuffer(const FencedBuffer &) = delete;
    FencedBuffer &operator=(const FencedBuffer &) = delete;

    unsigned char *data() const { return data_; }
    char *text() const { return reinterpret_cast<char *>(data_); }
    std::size_t size() const { return size_; }
    void clear() const;

    // The inaccessible page: [fenceStart(), fenceEnd()), right after the
    // buffer's last byte.
    std::uintptr_t fenceStart() const { return reinterpret_cast<std::uintptr_t>(data_ + size_); }
    std::uintptr_t fenceEnd() const;
    bool fences(std::uintptr_t address) const
    {
        return address >= fenceStart() && address < fenceEnd();
    }

private:
    std::size_t size_;
    std::size_t mappedSize_ = 0;
    void *mapping_ = nullptr;
    unsigned char *data_ = nullptr;
};

} // namespace sscard::contract
