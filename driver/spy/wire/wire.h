// Frames between the spy and its driver host process: a 32-bit length and
// that many bytes, written with Writer and read with Reader.  What the
// frames of a call hold is callcodec.h's; the greeting, sent once over the
// socket when the host has loaded the target, is the host's.  Neither side
// trusts the other's lengths beyond the frame they arrived in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sscard::spy::wire {

// The file descriptor the host finds its end of the socket on.
inline constexpr int kHostSocket = 3;

class Writer
{
public:
    Writer() { bytes_.resize(sizeof(std::uint32_t)); }

    template <typename Number> void number(Number value)
    {
        const std::size_t at = bytes_.size();
        bytes_.resize(at + sizeof value);
        std::memcpy(bytes_.data() + at, &value, sizeof value);
    }
    void bytes(const void *data, std::size_t count)
    {
        number(static_cast<std::uint32_t>(count));
        const auto *begin = static_cast<const unsigned char *>(data);
        bytes_.insert(bytes_.end(), begin, begin + count);
    }
    void text(std::string_view text) { bytes(text.data(), text.size()); }

    // The frame, its length filled in.
    const std::vector<unsigned char> &frame()
    {
        const auto length = static_cast<std::uint32_t>(bytes_.size() - sizeof(std::uint32_t));
        std::memcpy(bytes_.data(), &length, sizeof length);
        return bytes_;
    }

private:
    std::vector<unsigned char> bytes_;
};

// Reads a frame's payload; a read past its end yields zeros and marks the
// reader as failed.
class Reader
{
public:
    Reader() = default;
    explicit Reader(std::vector<unsigned char> payload)
        : payload_(std::move(payload))
    {
    }

    template <typename Number> Number number()
    {
        Number value{};
        if (take(sizeof value))
            std::memcpy(&value, payload_.data() + at_ - sizeof value, sizeof value);
        return value;
    }
    // A view into the payload, valid as long as the reader.
    std::string_view bytes()
    {
        const auto count = number<std::uint32_t>();
        if (!take(count))
            return {};
        return {reinterpret_cast<const char *>(payload_.data() + at_ - count), count};
    }
    bool failed() const { return failed_; }
    // Whether every byte of the payload has been read.
    bool atEnd() const { return at_ == payload_.size(); }

private:
    bool take(std::size_t count)
    {
        if (failed_ || payload_.size() - at_ < count) {
            failed_ = true;
            return false;
        }
        at_ += count;
        return true;
    }

    std::vector<unsigned char> payload_;
    std::size_t at_ = 0;
    bool failed_ = false;
};

// Writes a whole frame; false when the other side is gone.
bool send(int socket, const std::vector<unsigned char> &frame);

enum class Received { Frame, Closed, TimedOut };

// Reads one frame into payload, waiting until deadline (for ever without
// one).
Received receive(int socket, std::vector<unsigned char> &payload,
                 std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

} // namespace sscard::spy::wire
