#include "callframe.h"

#include "utf8.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace sscard::kit {

namespace {

// The buffers of the leases that have ended, for the thread's next calls: a
// call costs no mapping of pages.  A thread holds few at once, of a few
// sizes, so a list serves.
struct Pool
{
    struct Spare
    {
        std::unique_ptr<FencedBuffer> buffer;
        bool guardIntact = false; // as the last look at the zone found it
    };
    std::vector<Spare> spares;

    ~Pool() { gone = true; }

    std::unique_ptr<FencedBuffer> take(std::size_t size)
    {
        for (auto spare = spares.rbegin(); spare != spares.rend(); ++spare) {
            if (spare->buffer->size() == size) {
                std::unique_ptr<FencedBuffer> buffer = std::move(spare->buffer);
                const bool guardIntact = spare->guardIntact;
                *spare = std::move(spares.back());
                spares.pop_back();
                if (guardIntact)
                    buffer->zeroFill();
                else
                    buffer->clear();
                return buffer;
            }
        }
        return std::make_unique<FencedBuffer>(size, kGuardSize);
    }

    // Set when the thread's pool has been destroyed, so that a lease that
    // outlives it (one held by a static object) frees its buffer instead.
    static thread_local bool gone;
};

thread_local bool Pool::gone = false;

Pool &pool()
{
    thread_local Pool threadPool;
    return threadPool;
}

} // namespace

PooledBuffer::PooledBuffer(std::size_t size)
    : size_(size)
{
    try {
        fenced_ = pool().take(size);
        data_ = fenced_->data();
    } catch (const std::exception &) {
        plain_ = std::make_unique<unsigned char[]>(size + kGuardSize);
        data_ = plain_.get();
        clear();
    }
}

PooledBuffer::PooledBuffer(PooledBuffer &&other) noexcept
    : fenced_(std::move(other.fenced_))
    , plain_(std::move(other.plain_))
    , data_(std::exchange(other.data_, nullptr))
    , size_(std::exchange(other.size_, 0))
    , guardIntact_(std::exchange(other.guardIntact_, false))
{
}

PooledBuffer &PooledBuffer::operator=(PooledBuffer &&other) noexcept
{
    if (this != &other) {
        if (data_ != nullptr)
            release();
        fenced_ = std::move(other.fenced_);
        plain_ = std::move(other.plain_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        guardIntact_ = std::exchange(other.guardIntact_, false);
    }
    return *this;
}

void PooledBuffer::release()
{
    if (fenced_ && !Pool::gone) {
        try {
            pool().spares.push_back({std::move(fenced_), guardIntact_});
        } catch (const std::exception &) {
            // Without room in the list the pages go back to the system.
        }
    }
    fenced_.reset();
    plain_.reset();
    data_ = nullptr;
    guardIntact_ = false;
}

std::size_t PooledBuffer::bytesPastEnd() const
{
    const std::size_t past = kit::bytesPastEnd(data_ + size_);
    guardIntact_ = past == 0;
    return past;
}

void PooledBuffer::clear() const
{
    if (fenced_) {
        fenced_->clear();
        return;
    }
    std::memset(data_, 0, size_);
    std::memset(data_ + size_, kGuardByte, kGuardSize);
}

std::string_view CallFrame::Output::written() const
{
    const unsigned char *data = buffer.data();
    if (holdsText(carried))
        return bufferText(data, buffer.size());
    std::size_t used = buffer.size();
    // A length starts as the caller's, not as zeros: all of it is written.
    if (carried == Carried::LengthOut)
        return {reinterpret_cast<const char *>(data), used};
    return {reinterpret_cast<const char *>(data), endOfLastOther(data, used, 0)};
}

CallFrame::Output &CallFrame::add(std::size_t parameter, Carried carried, std::size_t size)
{
    Output &output = outputs_[count_++];
    output.parameter = parameter;
    output.carried = carried;
    output.buffer = PooledBuffer(size);
    output.caller = nullptr;
    return output;
}

void CallFrame::start(Output &output, const void *from) const
{
    if (output.carried == Carried::TextInOut) {
        const char *text = static_cast<const char *>(from);
        std::memcpy(output.buffer.data(), text, ::strnlen(text, output.buffer.size()));
    } else if (output.carried == Carried::LengthOut) {
        std::memcpy(output.buffer.data(), from, std::min(sizeof(int), output.buffer.size()));
    }
}

const CallFrame::Output *CallFrame::answer() const
{
    const contract::Parameter *answer = function_.answerBuffer();
    if (answer == nullptr)
        return nullptr;
    const std::size_t index = static_cast<std::size_t>(answer - function_.parameters.data());
    for (const Output &output : outputs())
        if (output.parameter == index)
            return &output;
    return nullptr;
}

std::string_view CallFrame::text() const
{
    const Output *output = answer();
    if (output == nullptr || !holdsText(output->carried))
        return {};
    return output->written();
}

bool CallFrame::terminated() const
{
    const Output *output = answer();
    return output == nullptr || !holdsText(output->carried) ||
           output->written().size() < output->buffer.size();
}

std::string_view CallFrame::bytes(int status) const
{
    const Output *output = answer();
    if (output == nullptr || holdsText(output->carried) || !function_.succeeded(status))
        return {};
    return {reinterpret_cast<const char *>(output->buffer.data()),
            std::min(static_cast<std::size_t>(status), output->buffer.size())};
}

std::optional<int> CallFrame::versionLength() const
{
    for (const Output &output : outputs()) {
        if (output.carried == Carried::LengthOut) {
            int length = 0;
            std::memcpy(&length, output.buffer.data(), sizeof length);
            return length;
        }
    }
    return std::nullopt;
}

std::size_t CallFrame::bytesPastEnd() const
{
    if (!bytesPastEnd_) {
        const Output *output = answer();
        bytesPastEnd_ = output != nullptr ? output->buffer.bytesPastEnd() : 0;
    }
    return *bytesPastEnd_;
}

std::vector<std::string> CallFrame::faults(int status) const
{
    const Output *output = answer();
    if (output == nullptr)
        return {};
    return checkAnswer(function_, status, output->buffer.data(), versionLength(), bytesPastEnd());
}

void CallFrame::copyBack() const
{
    for (const Output &output : outputs()) {
        if (output.caller == nullptr)
            continue;
        const std::size_t size = output.buffer.size();
        if (holdsText(output.carried)) {
            char *caller = static_cast<char *>(output.caller);
            const std::size_t length = std::min(output.written().size(), size - 1);
            std::memcpy(caller, output.buffer.data(), length);
            caller[length] = '\0';
        } else {
            std::memcpy(output.caller, output.buffer.data(), size);
        }
    }
}

bool CallFrame::copyBackMessage(std::string_view message) const
{
    const Output *output = answer();
    if (output == nullptr || output->caller == nullptr || !holdsText(output->carried))
        return false;
    char *caller = static_cast<char *>(output->caller);
    const std::string_view shown = utf8::prefix(message, output->buffer.size() - 1);
    std::memcpy(caller, shown.data(), shown.size());
    caller[shown.size()] = '\0';
    return true;
}

} // namespace sscard::kit
