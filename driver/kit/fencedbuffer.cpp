#include "fencedbuffer.h"

#include "answercheck.h"

#include <sys/mman.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cerrno>
#include <cstdint>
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

// The last changed byte within [data, data + end), one at a time.
std::size_t endOfLastOtherByte(const unsigned char *data, std::size_t end, unsigned char value)
{
    for (; end > 0; --end)
        if (data[end - 1] != value)
            return end;
    return 0;
}

// The fill compared a 512-byte block at a time from the end, in four
// independent lanes of 256-bit words, down to the block that holds the last
// changed byte; then a word at a time within it, the byte found by its mask.
#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t
endOfLastOtherWide(const unsigned char *data, std::size_t size, unsigned char value)
{
    constexpr std::size_t kWord = sizeof(__m256i);
    constexpr std::size_t kBlock = 16 * kWord;
    const __m256i fill = _mm256_set1_epi8(static_cast<char>(value));
    std::size_t end = size;
    for (; end >= kBlock; end -= kBlock) {
        const __m256i *block = reinterpret_cast<const __m256i *>(data + end - kBlock);
        __m256i a = _mm256_xor_si256(_mm256_loadu_si256(block), fill);
        __m256i b = _mm256_xor_si256(_mm256_loadu_si256(block + 1), fill);
        __m256i c = _mm256_xor_si256(_mm256_loadu_si256(block + 2), fill);
        __m256i d = _mm256_xor_si256(_mm256_loadu_si256(block + 3), fill);
        for (std::size_t at = 4; at < 16; at += 4) {
            a = _mm256_or_si256(a, _mm256_xor_si256(_mm256_loadu_si256(block + at), fill));
            b = _mm256_or_si256(b, _mm256_xor_si256(_mm256_loadu_si256(block + at + 1), fill));
            c = _mm256_or_si256(c, _mm256_xor_si256(_mm256_loadu_si256(block + at + 2), fill));
            d = _mm256_or_si256(d, _mm256_xor_si256(_mm256_loadu_si256(block + at + 3), fill));
        }
        const __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
        if (!_mm256_testz_si256(any, any))
            break;
    }
    for (; end >= kWord; end -= kWord) {
        const __m256i word =
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + end - kWord));
        const auto same =
            static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(word, fill)));
        // One bit a byte, the last byte the highest: the highest clear bit
        // is the last changed byte.
        if (same != 0xFFFFFFFFU)
            return end - static_cast<std::size_t>(__builtin_clz(~same));
    }
    return endOfLastOtherByte(data, end, value);
}
#endif

// Without those words, eight bytes at a time.
std::size_t endOfLastOtherWord(const unsigned char *data, std::size_t size, unsigned char value)
{
    std::uint64_t filled = 0;
    std::memset(&filled, value, sizeof filled);
    std::size_t end = size;
    for (std::uint64_t word = 0; end >= sizeof word; end -= sizeof word) {
        std::memcpy(&word, data + end - sizeof word, sizeof word);
        if (word != filled)
            break;
    }
    return endOfLastOtherByte(data, end, value);
}

} // namespace

std::size_t endOfLastOther(const unsigned char *data, std::size_t size, unsigned char value)
{
#if defined(__x86_64__)
    // Asked on the first search, which may come before the constructors
    // that would otherwise have read the processor's features.
    static const bool wide = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    if (wide)
        return endOfLastOtherWide(data, size, value);
#endif
    return endOfLastOtherWord(data, size, value);
}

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
    unsigned char *guard = data_ + size_;
    std::memset(guard, kGuardByte, endOfLastOther(guard, guardSize_, kGuardByte));
}

void FencedBuffer::zeroFill() const
{
    std::memset(data_, 0, endOfLastOther(data_, size_, 0));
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
