#include "guardedbuffer.h"

#include "SSCardDriver.h"
#include "answercheck.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace sscard::spy {

namespace {

// One per thread: SSCARD_OUT_SIZE bytes and the guard zone, ending at an
// inaccessible page.
class GuardedArea
{
public:
    GuardedArea()
    {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t usable =
            (SSCARD_OUT_SIZE + contract::kGuardSize + page - 1) / page * page;
        mappedSize_ = usable + page;
        void *mapped = ::mmap(nullptr, mappedSize_, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped != MAP_FAILED &&
            ::mprotect(static_cast<unsigned char *>(mapped) + usable, page, PROT_NONE) == 0) {
            mapped_ = static_cast<unsigned char *>(mapped);
            end_ = mapped_ + usable;
            return;
        }
        if (mapped != MAP_FAILED)
            ::munmap(mapped, mappedSize_);
        // Without the fence the guard zone still catches the usual overrun.
        fallback_ = std::make_unique<unsigned char[]>(usable);
        end_ = fallback_.get() + usable;
    }
    ~GuardedArea()
    {
        if (mapped_ != nullptr)
            ::munmap(mapped_, mappedSize_);
    }
    GuardedArea(const GuardedArea &) = delete;
    GuardedArea &operator=(const GuardedArea &) = delete;

    unsigned char *prepare(std::size_t size)
    {
        unsigned char *buffer = end_ - contract::kGuardSize - size;
        std::memset(buffer, 0, size);
        std::memset(buffer + size, contract::kGuardByte, contract::kGuardSize);
        return buffer;
    }

private:
    unsigned char *mapped_ = nullptr;
    std::size_t mappedSize_ = 0;
    std::unique_ptr<unsigned char[]> fallback_;
    unsigned char *end_ = nullptr;
};

} // namespace

unsigned char *guardedBuffer(std::size_t size)
{
    thread_local GuardedArea area;
    return area.prepare(size);
}

} // namespace sscard::spy
