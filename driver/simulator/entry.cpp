// The C entry points of libSSCardDriver.so, one per row of the driver
// contract: each hands its arguments to the process-wide simulator and
// copies the answer into the caller's buffer as the row describes it, never
// past the size the interface documents.

#include "SSCardDriver.h"

#include "drivercontract.h"
#include "simulator.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

namespace contract = sscard::contract;

// Copies a reply's text into a caller's buffer of size bytes.  A result that
// does not fit fails, since a cut one would read as complete; a message is
// cut at a UTF-8 boundary.  written receives the bytes copied.
int text(const sim::Reply &reply, char *buffer, std::size_t size, std::size_t &written)
{
    if (reply.ok() && reply.text.size() >= size) {
        const std::string message = "结果过长(" + std::to_string(reply.text.size()) +
                                    "字节),超出缓冲区(最多" + std::to_string(size - 1) + "字节)";
        written = sim::copyText(message, buffer, size);
        return sim::AnswerTooLong;
    }
    written = sim::copyText(reply.text, buffer, size);
    return reply.status;
}

// Bytes answers (ATR, APDU response) are copied only on success, and only
// whole.
int bytes(const sim::Reply &reply, unsigned char *buffer, std::size_t size)
{
    if (reply.status <= 0)
        return reply.status;
    if (buffer == nullptr)
        return sim::BadArgument;
    if (reply.text.size() > size)
        return sim::AnswerTooLong;
    std::memcpy(buffer, reply.text.data(), reply.text.size());
    return reply.status;
}

// Puts the reply where the row says the function answers: its text buffer
// (with the length beside it, if it has one), its bytes buffer, or the
// device name it was given; or its status alone.
int answer(const contract::Function &row, const sim::CallArguments &arguments,
           const sim::Reply &reply)
{
    int *length = nullptr;
    for (std::size_t i = 0; i < row.parameterCount; ++i)
        if (row.parameters[i].kind == contract::Kind::LengthOut)
            length = arguments[i].as<int *>();
    for (std::size_t i = 0; i < row.parameterCount; ++i) {
        const contract::Parameter &parameter = row.parameters[i];
        switch (parameter.kind) {
        case contract::Kind::TextOut:
        case contract::Kind::SecretTextOut: {
            std::size_t written = 0;
            const int status = text(reply, arguments[i].as<char *>(), parameter.size, written);
            if (length != nullptr)
                *length = static_cast<int>(written);
            return status;
        }
        case contract::Kind::BytesOut:
            return bytes(reply, arguments[i].as<unsigned char *>(), parameter.size);
        case contract::Kind::TextInOut:
            // The image keeps the reader's name within the buffer.
            if (reply.status > 0)
                sim::copyText(reply.text, arguments[i].as<char *>(), parameter.size);
            return reply.status;
        default:
            break;
        }
    }
    return reply.status;
}

// Never lets an exception cross into C.
int enter(contract::Id id, const sim::CallArguments &arguments)
{
    try {
        return answer(contract::function(id), arguments, sim::driver()->call(id, arguments));
    } catch (...) {
        return sim::InternalError;
    }
}

template <contract::Id I, typename... Parameters> int enter(Parameters... parameters)
{
    return enter(I, sim::CallArguments{sim::CallArgument::of(parameters)...});
}

// Before any other use of libcrypto, so that it registers no clean-up at
// exit: threads may still be inside driver calls when the program exits.
[[gnu::constructor]] void keepLibcryptoAtExit()
{
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

} // namespace

#define SSCARD_CONTRACT_ENTRY_BODY(fn, ...) enter<contract::Id::fn>(__VA_ARGS__)
SSCARD_CONTRACT_ENTRY_POINTS
#undef SSCARD_CONTRACT_ENTRY_BODY
