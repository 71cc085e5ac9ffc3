#include "drivercall.h"

#include "answercheck.h"

#include <string_view>

namespace DriverCall {

OutputBuffer::OutputBuffer(std::size_t size)
    : buffer_(size)
{
}

char *OutputBuffer::text() const
{
    return buffer_.text();
}

unsigned char *OutputBuffer::bytes() const
{
    return buffer_.data();
}

std::size_t OutputBuffer::size() const
{
    return buffer_.size();
}

std::size_t OutputBuffer::bytesPastEnd() const
{
    return buffer_.bytesPastEnd();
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
    const std::string_view answered = sscard::kit::bufferText(bytes(), size());
    return QByteArray(answered.data(), static_cast<int>(answered.size()));
}

void OutputBuffer::wipe() const
{
    buffer_.clear();
}

BasicInformation readBasicInformation(int cardType)
{
    const OutputBuffer buffer;
    const int status = blockingCall(iReadCardBas, cardType, buffer.text());
    const Result result = buffer.answer(driverFunctionName(iReadCardBas), status);
    return basicInformationFrom(result, result.succeeded() ? buffer.textBytes() : QByteArray());
}

} // namespace DriverCall
