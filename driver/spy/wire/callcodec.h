// What the spy and its driver host process say to each other, both ends of
// each frame in one place.  The host greets once over their socket, when it
// has loaded the target; then each call is a request and its reply, in the
// areas of their shared channel (hostchannel.h).
//
//   greeting: u8 loaded, text failure, u8 missing[function count]
//   request:  u16 function id, then each parameter in order, as the kit
//             carries it (kit::carriedAs):
//             Value, Count       the number as it is (int, uint8_t, int64_t)
//             Text, TextInOut    u8 present, text (TextInOut up to its size)
//             Bytes              u8 present, bytes (as many as the Count
//                                before them, within kLargestCommand)
//             TextOut, BytesOut  u8 present
//             LengthOut          u8 present, i32 the value it starts with
//   reply:    i32 status, i64 microseconds, then for each buffer the host
//             handed the driver, in parameter order: what the driver wrote
//             (a text up to its terminator, which is implied when the text
//             is shorter than the buffer; bytes up to the last that is not
//             zero; a length whole) and the guard zone after it up to
//             bytesPastEnd()
// A text or bytes is a u32 count and the bytes.  The spy lays its frame out
// from the caller's arguments as the host lays its own from the request, so
// both hold the same buffers in the same order.
#pragma once

#include "callframe.h"
#include "drivercontract.h"
#include "parametervisit.h"
#include "wire.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

namespace sscard::spy::wire {

// An extended-length APDU at its longest; what a caller claims beyond that
// is not sent.
inline constexpr std::int64_t kLargestCommand = 4 + 3 + 65535 + 3;

struct Greeting
{
    bool loaded = false;
    std::string failure; // why the target could not be loaded
    std::array<bool, contract::kFunctionCount> missing{};
};

Writer encodeGreeting(const Greeting &greeting);
// False when the frame is not a whole greeting.
bool decodeGreeting(Reader &reader, Greeting &greeting);

// The spy's end of a request: the call of I with the caller's arguments.
class Request
{
public:
    template <contract::Id I, typename... Parameters> static Request of(Parameters... parameters)
    {
        Request request(I);
        kit::visitArguments<I>(request, parameters...);
        return request;
    }

    template <typename At> void operator()(At, typename At::type value)
    {
        using kit::Carried;
        constexpr Carried carried = kit::carriedAs(At::kind);
        if constexpr (carried == Carried::Value || carried == Carried::Count) {
            if constexpr (carried == Carried::Count)
                count_ = std::size_t(std::clamp<std::int64_t>(value, 0, kLargestCommand));
            if constexpr (At::kind == contract::Kind::Handle)
                handle = value;
            writer.number<typename At::type>(value);
        } else {
            writer.number<std::uint8_t>(value != nullptr);
            if (value == nullptr)
                return;
            if constexpr (carried == Carried::Text)
                writer.text(value);
            else if constexpr (carried == Carried::TextInOut)
                writer.text({value, ::strnlen(value, At::parameter().size)});
            else if constexpr (carried == Carried::Bytes)
                writer.bytes(value, count_);
            else if constexpr (carried == Carried::LengthOut)
                writer.number<std::int32_t>(*value);
        }
    }

    Writer writer;
    // The reader handle the call names, if it names one.
    std::optional<std::int64_t> handle;

private:
    explicit Request(contract::Id id) { writer.number<std::uint16_t>(std::uint16_t(id)); }

    std::size_t count_ = 0;
};

// The host's end of a request: the source kit::CallFrame::lay asks for what
// the caller gave, read from the request in parameter order.  The texts and
// numbers read live as long as the decoder.
class RequestDecoder
{
public:
    explicit RequestDecoder(Reader &request)
        : request_(request)
    {
    }

    template <typename At> auto operator()(At)
    {
        using kit::Carried;
        using Type = typename At::type;
        constexpr Carried carried = kit::carriedAs(At::kind);
        if constexpr (carried == Carried::Value || carried == Carried::Count) {
            return request_.number<Type>();
        } else {
            const bool present = request_.number<std::uint8_t>() != 0;
            if constexpr (carried == Carried::TextOut || carried == Carried::BytesOut) {
                return present;
            } else if constexpr (carried == Carried::LengthOut) {
                lengths_[At::index] = present ? request_.number<std::int32_t>() : 0;
                return present ? &lengths_[At::index] : nullptr;
            } else {
                if (!present)
                    return Type(nullptr);
                texts_[At::index] = request_.bytes();
                // A TextInOut starts from this text; a Text or Bytes is it.
                return reinterpret_cast<Type>(texts_[At::index].data());
            }
        }
    }

private:
    Reader &request_;
    std::array<std::string, contract::kMaxParameters> texts_;
    std::array<int, contract::kMaxParameters> lengths_{};
};

// The host's end of a reply: the status and what the driver left in the
// host's frame.
Writer encodeReply(int status, std::int64_t microseconds, const kit::CallFrame &frame);

// The spy's end of a reply: the status, then with readAnswer() the
// microseconds and the answer laid into the spy's frame as the driver would
// have left it there; what the reply leaves out is as the frame laid it out.
struct Reply
{
    Reader reader;
    int status = 0;

    explicit Reply(Reader reply)
        : reader(std::move(reply))
        , status(reader.number<std::int32_t>())
    {
    }
    Reply() = default;
    // The microseconds, the answer in frame; nothing, and frame as it was,
    // for a reply that is not one the host lays out for this frame: cut
    // short, with bytes left over, a duration below zero, or a buffer or
    // guard zone longer than the frame's own.
    std::optional<std::int64_t> readAnswer(kit::CallFrame &frame);
};

} // namespace sscard::spy::wire
