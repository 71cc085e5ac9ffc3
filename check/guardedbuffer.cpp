/*
 * Places a buffer so that its end meets an inaccessible page. The constructor maps the data pages
 * and one more, takes all access from that last page and counts back from it to find m_data. The
 * guard queries derive their range from m_data and m_size, and the destructor unmaps everything at
 * once.
 */
#include "guardedbuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sscard::check {

namespace {

std::size_t pageSize()
{
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

} // namespace

GuardedBuffer::GuardedBuffer(std::size_t size)
    : m_size(size)
{
    const std::size_t page = pageSize();
    // Rounds up to whole pages: with 4096-byte pages, 5000 bytes take 2 data pages, 12288 bytes
    // are mapped and m_data lies 3192 bytes into the mapping.
    const std::size_t dataPages = (size + page - 1) / page;
    m_mappedSize = (dataPages + 1) * page;
    m_mapping =
        mmap(nullptr, m_mappedSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m_mapping == MAP_FAILED)
        throw std::runtime_error("mmap of a " + std::to_string(m_mappedSize) +
                                 "-byte buffer failed: " + std::strerror(errno));
    auto *guard = static_cast<unsigned char *>(m_mapping) + dataPages * page;
    if (mprotect(guard, page, PROT_NONE) != 0) {
        // Saved first, because munmap may overwrite errno.
        const int error = errno;
        munmap(m_mapping, m_mappedSize);
        throw std::runtime_error(std::string("mprotect of a guard page failed: ") +
                                 std::strerror(error));
    }
    m_data = guard - size;
}

GuardedBuffer::~GuardedBuffer()
{
    munmap(m_mapping, m_mappedSize);
}

void GuardedBuffer::clear() const
{
    std::memset(m_data, 0, m_size);
}

std::uintptr_t GuardedBuffer::guardStart() const
{
    return reinterpret_cast<std::uintptr_t>(m_data + m_size);
}

std::uintptr_t GuardedBuffer::guardEnd() const
{
    return guardStart() + pageSize();
}

bool GuardedBuffer::guards(std::uintptr_t address) const
{
    return address >= guardStart() && address < guardEnd();
}

} // namespace sscard::check
