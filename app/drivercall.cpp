#include "drivercall.h"

#include "answercheck.h"
#include "fencedbuffer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace DriverCall {

namespace {

using sscard::kit::FencedBuffer;

// The buffers of the calls that have returned, kept so that a click costs
// no mapping of pages.
std::vector<std::unique_ptr<FencedBuffer>> &spareBuffers()
{
    static std::vector<std::unique_ptr<FencedBuffer>> spares;
    return spares;
}

std::unique_ptr<FencedBuffer> fencedBuffer(std::size_t size)
{
    auto &spares = spareBuffers();
    const auto spare = std::find_if(spares.begin(), spares.end(),
                                    [size](const auto &buffer) { return buffer->size() == size; });
    if (spare == spares.end())
        return std::make_unique<FencedBuffer>(size, sscard::kit::kGuardSize);
    std::unique_ptr<FencedBuffer> buffer = std::move(*spare);
    spares.erase(spare);
    buffer->clear();
    return buffer;
}

} // namespace

OutputBuffer::OutputBuffer(std::size_t size)
    : fenced_(fencedBuffer(size))
{
}

OutputBuffer::~OutputBuffer()
{
    spareBuffers().push_back(std::move(fenced_));
}

char *OutputBuffer::text() const
{
    return fenced_->text();
}

unsigned char *OutputBuffer::bytes() const
{
    return fenced_->data();
}

std::size_t OutputBuffer::size() const
{
    return fenced_->size();
}

std::size_t OutputBuffer::bytesPastEnd() const
{
    // Nearly every call leaves the zone as it was: one comparison with an
    // untouched zone tells that in a tenth of the time the search for the
    // last changed byte takes.
    static const auto untouched = [] {
        std::array<unsigned char, sscard::kit::kGuardSize> zone{};
        zone.fill(sscard::kit::kGuardByte);
        return zone;
    }();
    const unsigned char *zone = fenced_->data() + fenced_->size();
    if (fenced_->guardSize() == untouched.size() &&
        std::memcmp(zone, untouched.data(), untouched.size()) == 0)
        return 0;
    return fenced_->bytesPastEnd();
}

Result OutputBuffer::answer(const char *function, int status) const
{
    return textAnswer(function, status, text(), size(), bytesPastEnd());
}

std::optional<Result> OutputBuffer::fault(const char *function, Content content) const
{
    return bufferFault(function, size(), bytesPastEnd(),
                       content == Content::Text ? text() : nullptr);
}

QByteArray OutputBuffer::textBytes() const
{
    return QByteArray(text(), static_cast<int>(qstrnlen(text(), size())));
}

void OutputBuffer::wipe() const
{
    fenced_->clear();
}

BasicInformation readBasicInformation(int cardType)
{
    const OutputBuffer buffer;
    const int status = blockingCall(iReadCardBas, cardType, buffer.text());
    const Result result = buffer.answer(driverFunctionName(iReadCardBas), status);
    return basicInformationFrom(result, result.succeeded() ? buffer.textBytes() : QByteArray());
}

} // namespace DriverCall
