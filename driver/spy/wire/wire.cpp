#include "wire.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace sscard::spy::wire {

namespace {

// Larger than any request or reply of the contract: a frame that claims more
// comes from a host whose memory the driver has ruined.
constexpr std::uint32_t kLargestFrame = 64u << 20;

// Waits until the socket can be read; false once deadline has passed.
bool readable(int socket, const std::optional<std::chrono::steady_clock::time_point> &deadline)
{
    for (;;) {
        int timeout = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            timeout = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
        }
        pollfd waiting{socket, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, timeout);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return true; // the read that follows reports the fault
    }
}

// Reads exactly count bytes.
Received readExactly(int socket, unsigned char *into, std::size_t count,
                     const std::optional<std::chrono::steady_clock::time_point> &deadline)
{
    // Without a deadline the read itself waits.
    const int flags = deadline ? MSG_DONTWAIT : 0;
    while (count > 0) {
        const ssize_t got = ::recv(socket, into, count, flags);
        if (got > 0) {
            into += got;
            count -= std::size_t(got);
        } else if (got == 0) {
            return Received::Closed;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!readable(socket, deadline))
                return Received::TimedOut;
        } else if (errno != EINTR) {
            return Received::Closed;
        }
    }
    return Received::Frame;
}

} // namespace

bool send(int socket, const std::vector<unsigned char> &frame)
{
    const unsigned char *from = frame.data();
    std::size_t left = frame.size();
    while (left > 0) {
        const ssize_t sent = ::send(socket, from, left, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        from += sent;
        left -= std::size_t(sent);
    }
    return true;
}

Received receive(int socket, std::vector<unsigned char> &payload,
                 std::optional<std::chrono::steady_clock::time_point> deadline)
{
    std::uint32_t length = 0;
    const Received header =
        readExactly(socket, reinterpret_cast<unsigned char *>(&length), sizeof length, deadline);
    if (header != Received::Frame)
        return header;
    if (length > kLargestFrame)
        return Received::Closed;
    payload.resize(length);
    return readExactly(socket, payload.data(), length, deadline);
}

} // namespace sscard::spy::wire
