// The buffers of one driver call, for every tool that calls a driver under
// test: each output parameter is handed a fenced buffer of its documented
// size followed by the guard zone of answercheck.h, taken from the calling
// thread's pool; after the call the frame reads the answer as text or bytes,
// checks it, and copies it back into the caller's buffers, cut to the
// documented size and terminated.
//
// How a parameter of each kind goes through a call is said once, in
// carriedAs(): a tool that lays its calls out with CallFrame::lay, and a
// codec that carries them with carriedAs(), needs nothing for a new kind
// that is carried as an existing one is.
//
//   kit::CallFrame frame(contract::function(Id::iReadCard));
//   const auto arguments = frame.lay<Id::iReadCard>([&](auto at) { ... });
//   const int status = std::apply(entry, arguments);
//   frame.faults(status); frame.text(); frame.copyBack();
#pragma once

#include "answercheck.h"
#include "drivercontract.h"
#include "fencedbuffer.h"
#include "parametervisit.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace sscard::kit {

// How a parameter is carried from the caller to the driver and back.
enum class Carried {
    Value,     // a number, by value
    Count,     // a number by value that counts the Bytes after it
    Text,      // a NUL-terminated text in, read only
    Bytes,     // bytes in, as many as the Count before them says
    TextInOut, // a text in, in a buffer the driver may write back into
    TextOut,   // a buffer for one NUL-terminated text
    BytesOut,  // a buffer for bytes, as many as the return value says
    LengthOut, // an int the driver stores a length in
};

// The one branch per kind.
constexpr Carried carriedAs(contract::Kind kind)
{
    using contract::Kind;
    switch (kind) {
    case Kind::Int:
    case Kind::Handle:
    case Kind::Seat:
        return Carried::Value;
    case Kind::Length:
        return Carried::Count;
    case Kind::Text:
        return Carried::Text;
    case Kind::Command:
        return Carried::Bytes;
    case Kind::TextInOut:
        return Carried::TextInOut;
    case Kind::TextOut:
    case Kind::SecretTextOut:
        return Carried::TextOut;
    case Kind::BytesOut:
        return Carried::BytesOut;
    case Kind::LengthOut:
        return Carried::LengthOut;
    }
    return Carried::Value;
}

// Whether a parameter carried so is handed a buffer of the frame's.
constexpr bool isFramed(Carried carried)
{
    return carried == Carried::TextInOut || carried == Carried::TextOut ||
           carried == Carried::BytesOut || carried == Carried::LengthOut;
}
// Whether what the driver leaves in such a buffer is a text, read up to its
// terminator, rather than bytes.
constexpr bool holdsText(Carried carried)
{
    return carried == Carried::TextInOut || carried == Carried::TextOut;
}

// A fenced buffer of size bytes and a guard zone of kGuardSize, zero-filled
// and the zone filled afresh, leased from the calling thread's pool and
// given back to it when the lease ends; the pages are kept for the next
// lease of the same size.  The zone is filled again for the next lease
// unless the last look at it (bytesPastEnd()) found it untouched: nearly
// every call leaves it so, and the look reads it whole.  Where the pages for
// a fence cannot be had it is a plain allocation of the same layout: the
// guard zone still catches the usual overrun.
class PooledBuffer
{
public:
    PooledBuffer() = default;
    explicit PooledBuffer(std::size_t size);
    ~PooledBuffer()
    {
        if (data_ != nullptr)
            release();
    }
    PooledBuffer(PooledBuffer &&other) noexcept;
    PooledBuffer &operator=(PooledBuffer &&other) noexcept;
    PooledBuffer(const PooledBuffer &) = delete;
    PooledBuffer &operator=(const PooledBuffer &) = delete;

    unsigned char *data() const { return data_; }
    char *text() const { return reinterpret_cast<char *>(data_); }
    std::size_t size() const { return size_; }
    // Zero-fills the buffer and fills the guard zone afresh.
    void clear() const;
    // How far past size() the driver wrote, 0 when it kept to the buffer.
    std::size_t bytesPastEnd() const;
    // The fenced buffer, nullptr for a plain allocation.
    const FencedBuffer *fenced() const { return fenced_.get(); }

private:
    void release();

    std::unique_ptr<FencedBuffer> fenced_;
    std::unique_ptr<unsigned char[]> plain_;
    unsigned char *data_ = nullptr;
    std::size_t size_ = 0;
    mutable bool guardIntact_ = false;
};

class CallFrame
{
public:
    // A buffer handed to the driver for one output parameter.
    struct Output
    {
        std::size_t parameter = 0;
        Carried carried = Carried::TextOut;
        PooledBuffer buffer;
        void *caller = nullptr; // the caller's buffer the answer goes back into

        // What the driver wrote: a text up to its terminator (all size bytes
        // without one), bytes up to the last that is not zero, a length
        // whole.
        std::string_view written() const;
    };

    explicit CallFrame(const contract::Function &function)
        : function_(function)
    {
    }
    CallFrame(const CallFrame &) = delete;
    CallFrame &operator=(const CallFrame &) = delete;

    const contract::Function &function() const { return function_; }

    // The arguments of a call of I.  source(ParameterAt<I, P>{}) is asked
    // once per parameter, in order, for what the caller gives:
    //   Value, Count, Text, Bytes: the argument, handed on as it is
    //   TextInOut: the text the buffer starts with, read up to its size
    //   LengthOut: a pointer to the int it starts with
    //   TextOut, BytesOut: whether the driver is handed a buffer
    // A null pointer or false hands the driver nullptr; a pointer to
    // something the caller may write is where copyBack() puts the answer.
    template <contract::Id I, typename Source> Arguments<I> lay(Source &&source);
    // The same for the arguments a caller passed, as a C caller passes them.
    template <contract::Id I, typename... Parameters> Arguments<I> layCaller(Parameters... given)
    {
        static_assert(std::is_same_v<std::tuple<Parameters...>, Arguments<I>>);
        const std::tuple<Parameters...> arguments{given...};
        return lay<I>([&](auto at) { return std::get<decltype(at)::index>(arguments); });
    }

    // The buffers handed over, in parameter order.
    std::span<Output> outputs() { return {outputs_.data(), count_}; }
    std::span<const Output> outputs() const { return {outputs_.data(), count_}; }
    // The function's answer buffer, nullptr when it has none or the driver
    // was handed none.
    const Output *answer() const;

    // The answer: the text of a text buffer, up to its terminator or all of
    // it, and whether a terminator ended it.
    std::string_view text() const;
    bool terminated() const;
    // The bytes of a byte buffer after a call that answered status: as many
    // as it returned, within the buffer; none after a failure.
    std::string_view bytes(int status) const;
    // What the driver stored in the length output, if it was handed one.
    std::optional<int> versionLength() const;
    // How far the driver wrote past the answer buffer, measured on the first
    // ask after the call.
    std::size_t bytesPastEnd() const;
    // What the answer does wrong against the contract, one note a fault,
    // worded as checkAnswer() words them.
    std::vector<std::string> faults(int status) const;

    // The answer into the caller's buffers: a text cut to the buffer's size
    // and always terminated, bytes as many as the buffer holds, the length.
    void copyBack() const;
    // A message of the tool's own in place of an answer, into the caller's
    // text buffer within its size; false when the caller gave none.
    bool copyBackMessage(std::string_view message) const;

private:
    template <typename At, typename Given> typename At::type handOut(Given given);
    Output &add(std::size_t parameter, Carried carried, std::size_t size);
    void start(Output &output, const void *from) const;

    const contract::Function &function_;
    std::array<Output, contract::kMaxParameters> outputs_{};
    std::size_t count_ = 0;
    mutable std::optional<std::size_t> bytesPastEnd_;
};

template <contract::Id I, typename Source> Arguments<I> CallFrame::lay(Source &&source)
{
    return makeArguments<I>([&](auto at) -> typename decltype(at)::type {
        using At = decltype(at);
        if constexpr (isFramed(carriedAs(At::kind)))
            return handOut<At>(source(at));
        else
            return source(at);
    });
}

template <typename At, typename Given> typename At::type CallFrame::handOut(Given given)
{
    if (!given)
        return nullptr;
    Output &output = add(At::index, carriedAs(At::kind), At::parameter().size);
    if constexpr (std::is_pointer_v<Given>) {
        start(output, given);
        if constexpr (!std::is_const_v<std::remove_pointer_t<Given>>)
            output.caller = given;
    }
    return reinterpret_cast<typename At::type>(output.buffer.data());
}

} // namespace sscard::kit
