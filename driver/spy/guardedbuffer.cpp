#include "guardedbuffer.h"

#include "SSCardDriver.h"
#include "answercheck.h"
#include "fencedbuffer.h"

#include <cstring>
#include <exception>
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
        try {
            fenced_ = std::make_unique<kit::FencedBuffer>(kAreaSize);
            end_ = fenced_->data() + kAreaSize;
        } catch (const std::exception &) {
            // Without the fence the guard zone still catches the usual overrun.
            fallback_ = std::make_unique<unsigned char[]>(kAreaSize);
            end_ = fallback_.get() + kAreaSize;
        }
    }

    unsigned char *prepare(std::size_t size)
    {
        unsigned char *buffer = end_ - kit::kGuardSize - size;
        std::memset(buffer, 0, size);
        std::memset(buffer + size, kit::kGuardByte, kit::kGuardSize);
        return buffer;
    }

private:
    static constexpr std::size_t kAreaSize = SSCARD_OUT_SIZE + kit::kGuardSize;

    std::unique_ptr<kit::FencedBuffer> fenced_;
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
