#include "fencedbuffer.h"

#include "answercheck.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sscard::kit {

namespace {

std::size_t pageSize()
{
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

} // namespace

FencedBuffer::FencedBuffer(std::size_t size, std::size_t guardSize)
    : size_(size)
    , guardSize_(guardSize)
{
    const std::size_t page = pageSize();
    const std::size_t usable = (size + guardSize + page - 1) / page * page;
    mappedSize_ = usable + page;
    mapping_ =
        ::mmap(nullptr, mappedSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping_ == MAP_FAILED)
        throw std::runtime_error("mmap of a " + std::to_string(mappedSize_) +
                                 "-byte buffer failed: " + std::strerror(errno));
    unsigned char *fence = static_cast<unsigned char *>(mapping_) + usable;
    if (::mprotect(fence, page, PROT_NONE) != 0) {
        const int error = errno;
        ::munmap(mapping_, mappedSize_);
        throw std::runtime_error(std::string("mprotect of a guard page failed: ") +
                                 std::strerror(error));
    }
    data_ = fence - guardSize - size;
    // The pages of a new anonymous mapping are zero-filled: the buffer's are
    // left untouched, so that those the driver never writes are never
    // faulted in.
    std::memset(data_ + size_, kGuardByte, guardSize_);
}

FencedBuffer::~FencedBuffer()
{
    ::munmap(mapping_, mappedSize_);
}

void FencedBuffer::clear() const
{
    zeroFill();
    std::memset(data_ + size_, kGuardByte, guardSize_);
}

void FencedBuffer::zeroFill() const
{
    std::memset(data_, 0, size_);
}

std::size_t FencedBuffer::bytesPastEnd() const
{
    return kit::bytesPastEnd(data_ + size_, guardSize_);
}

bool FencedBuffer::terminated() const
{
    return std::memchr(data_, 0, size_) != nullptr;
}

std::uintptr_t FencedBuffer::fenceEnd() const
{
    return fenceStart() + pageSize();
}

} // namespace sscard::kit
