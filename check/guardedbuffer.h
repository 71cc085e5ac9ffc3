// An output buffer of exactly the size a driver was promised, followed by a
// page the process may not touch: a driver that writes one byte past the
// buffer faults at that byte instead of corrupting memory silently.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sscard::check {

class GuardedBuffer
{
public:
    explicit GuardedBuffer(std::size_t size);
    ~GuardedBuffer();
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;

    // The first byte of the buffer; data() + size() is the guard page.
    unsigned char *data() const { return m_data; }
    char *text() const { return reinterpret_cast<char *>(m_data); }
    std::size_t size() const { return m_size; }
    void clear() const;

    // Whether address lies in the guard page.
    bool guards(std::uintptr_t address) const;
    std::uintptr_t guardStart() const;
    std::uintptr_t guardEnd() const;

private:
    std::size_t m_size;
    std::size_t m_mappedSize;
    void *m_mapping;
    unsigned char *m_data;
};

} // namespace sscard::check
