#include "hostchannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sscard::spy::wire {

namespace {

template <typename Ready> bool spinUntil(Ready ready, std::chrono::microseconds spin)
{
    const auto end = std::chrono::steady_clock::now() + spin;
    do {
        if (ready())
            return true;
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// A frame as the other side left it in its area; one that claims more than
// the area comes from a host whose memory the driver has ruined.
bool take(const unsigned char *area, std::size_t areaSize, std::vector<unsigned char> &payload)
{
    std::uint32_t length = 0;
    std::memcpy(&length, area, sizeof length);
    if (length > areaSize - sizeof length)
        return false;
    payload.assign(area + sizeof length, area + sizeof length + length);
    return true;
}

} // namespace

int HostChannel::createMemory()
{
    const int memory = ::memfd_create("sscard-spy-channel", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memory < 0)
        return -1;
    // Sealed at its size before the host starts: a driver that reopens the
    // memory (as root, through /proc) can neither shrink it under the spy's
    // mapping, which would end the program with SIGBUS, nor grow it.
    if (::ftruncate(memory, off_t(kSize)) != 0 ||
        ::fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        const int error = errno;
        ::close(memory);
        errno = error;
        return -1;
    }
    return memory;
}

HostChannel::HostChannel(int memory, int socket)
    : socket_(socket)
{
    void *mapping = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
    if (mapping == MAP_FAILED)
        return;
    base_ = static_cast<unsigned char *>(mapping);
    header_ = reinterpret_cast<Header *>(base_);
}

HostChannel::~HostChannel()
{
    if (base_ != nullptr)
        ::munmap(base_, kSize);
}

bool HostChannel::ring()
{
    const char byte = 0;
    for (;;) {
        const ssize_t sent = ::send(socket_, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == 1 || (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
            return true; // a full socket holds wake-ups enough
        if (sent < 0 && errno == EINTR)
            continue;
        return false;
    }
}

Received HostChannel::sleep(const std::optional<std::chrono::steady_clock::time_point> &deadline)
{
    for (;;) {
        int timeout = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return Received::TimedOut;
            timeout = int(std::min<long long>(left.count(), 1 << 30));
        }
        pollfd waiting[2] = {{socket_, POLLIN, 0}, {process_, POLLIN, 0}};
        const int ready = ::poll(waiting, process_ >= 0 ? 2 : 1, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            continue; // the deadline, checked above
        if (process_ >= 0 && waiting[1].revents != 0)
            return Received::Closed;
        char bytes[64];
        const ssize_t got = ::recv(socket_, bytes, sizeof bytes, MSG_DONTWAIT);
        if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)))
            return Received::Frame;
        return Received::Closed;
    }
}

bool HostChannel::post(const std::vector<unsigned char> &frame)
{
    if (frame.size() > kRequestArea)
        return false;
    std::memcpy(requestArea(), frame.data(), frame.size());
    header_->request.store(++sequence_);
    // Stored before looking, as the host sets its flag before it looks:
    // one of the two sees the other.
    return header_->hostWaiting.load() == 0 || ring();
}

Received HostChannel::awaitReply(std::vector<unsigned char> &payload,
                                 std::optional<std::chrono::steady_clock::time_point> deadline,
                                 std::chrono::microseconds spin)
{
    const auto answered = [&] { return header_->reply.load() == sequence_; };
    if (!spinUntil(answered, spin)) {
        header_->spyWaiting.store(1);
        while (!answered()) {
            const Received woken = sleep(deadline);
            if (woken != Received::Frame) {
                header_->spyWaiting.store(0);
                return woken;
            }
        }
        header_->spyWaiting.store(0);
    }
    return take(replyArea(), kReplyArea, payload) ? Received::Frame : Received::Closed;
}

bool HostChannel::hostGone()
{
    char bytes[64];
    for (;;) {
        const ssize_t got = ::recv(socket_, bytes, sizeof bytes, MSG_DONTWAIT);
        if (got > 0 || (got < 0 && errno == EINTR))
            continue;
        return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

Received HostChannel::awaitRequest(std::vector<unsigned char> &payload,
                                   std::chrono::microseconds spin)
{
    const auto posted = [&] { return header_->request.load() != sequence_; };
    if (!spinUntil(posted, spin)) {
        header_->hostWaiting.store(1);
        while (!posted()) {
            if (sleep(std::nullopt) != Received::Frame) {
                header_->hostWaiting.store(0);
                return Received::Closed;
            }
        }
        header_->hostWaiting.store(0);
    }
    sequence_ = header_->request.load();
    return take(requestArea(), kRequestArea, payload) ? Received::Frame : Received::Closed;
}

bool HostChannel::answer(const std::vector<unsigned char> &frame)
{
    if (frame.size() > kReplyArea)
        return false;
    std::memcpy(replyArea(), frame.data(), frame.size());
    header_->reply.store(sequence_);
    return header_->spyWaiting.load() == 0 || ring();
}

} // namespace sscard::spy::wire
