#ifndef DRIVERCALL_H
#define DRIVERCALL_H

#include "SSCardDriver.h"
#include "blockingcall.h"
#include "callframe.h"
#include "driveranswer.h"

#include <QByteArray>

#include <cstddef>
#include <optional>

// The steps that every card-function handler takes: clean the text inputs,
// zero-fill the output buffer, call the driver, test the status and turn the
// answer into the page's result text.
namespace DriverCall {

// A buffer that one driver call writes its answer into: size bytes, zero-
// filled, followed by a guard zone and then a page the process may not
// touch. A driver that writes into the zone is caught after the call and
// told how far it wrote; one that writes further faults in the call. The
// mappings are kept for the next call that needs a buffer of the size (the
// kit's pooled buffer, with the window's texts for its faults).
// GUI thread only, as every driver call.
class OutputBuffer
{
public:
    explicit OutputBuffer(std::size_t size = SSCARD_OUT_SIZE);

    char *text() const;
    unsigned char *bytes() const;
    std::size_t size() const;
    // How far past size() the driver wrote, 0 when it kept to the buffer.
    std::size_t bytesPastEnd() const;

    // The result of a call of function that answered status into this
    // text buffer; see textAnswer.
    Result answer(const char *function, int status) const;
    // The fault of a call of function that used this buffer, if it has one;
    // see bufferFault. A text buffer is also tested for its terminator.
    enum class Content { Text, Bytes };
    std::optional<Result> fault(const char *function, Content content) const;
    // The text, which answer() has found terminated, as its bytes.
    QByteArray textBytes() const;
    // Zero-fills the buffer now rather than at the next call: for a secret.
    void wipe() const;

private:
    sscard::kit::PooledBuffer buffer_;
};

// Runs one card function as a blocking call with the inputs given and the
// output buffer as its last argument, e.g. call(iReadCardBas, cardType).
template <typename Function, typename... Inputs> Result call(Function *function, Inputs &&...inputs)
{
    const OutputBuffer buffer;
    const int status = blockingCall(function, std::forward<Inputs>(inputs)..., buffer.text());
    return buffer.answer(driverFunctionName(function), status);
}

// One iReadCardBas call for the direct page's "读基本信息" and the
// encryption-machine pages' "读校验信息".
BasicInformation readBasicInformation(int cardType);

} // namespace DriverCall

#endif // DRIVERCALL_H
