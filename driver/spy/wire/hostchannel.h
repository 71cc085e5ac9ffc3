// The calls' way between the spy and its host process: a memory mapping
// both share, with one area for the request and one for the reply, each
// marked ready by a sequence number.  The side that waits spins on the
// number for a moment, which is where a fast call's answer comes, and then
// sleeps on the socket, woken by a byte from the other side; the socket
// also tells either side that the other is gone.  Two sleeps and wake-ups
// per call would cost more than most calls that need no card.
#pragma once

#include "wire.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sscard::spy::wire {

// The file descriptor the host finds the shared memory on.
inline constexpr int kHostMemory = 4;

class HostChannel
{
public:
    // Larger than any request of the contract's inputs is meant to be.
    static constexpr std::size_t kRequestArea = std::size_t(4) << 20;
    static constexpr std::size_t kReplyArea = std::size_t(64) << 10;

    // The shared memory, sized and sealed at that size, or -1 (errno
    // tells why).
    static int createMemory();

    // Maps memory; valid() says whether that worked.
    HostChannel(int memory, int socket);
    ~HostChannel();
    HostChannel(const HostChannel &) = delete;
    HostChannel &operator=(const HostChannel &) = delete;
    bool valid() const { return header_ != nullptr; }

    // The spy's side.  The host's process, when the spy can watch it: a
    // child the driver forked keeps the host's end of the socket open past
    // the host's death, and only the process tells it then.
    void watch(int processFd) { process_ = processFd; }
    // post() is false for a frame larger than the area, or
    // when the host is gone.
    bool post(const std::vector<unsigned char> &frame);
    Received awaitReply(std::vector<unsigned char> &payload,
                        std::optional<std::chrono::steady_clock::time_point> deadline,
                        std::chrono::microseconds spin);
    // Whether the host has gone since the last reply; takes up any wake-up
    // byte left from it.
    bool hostGone();

    // The host's side.
    Received awaitRequest(std::vector<unsigned char> &payload, std::chrono::microseconds spin);
    bool answer(const std::vector<unsigned char> &frame);

private:
    struct Header
    {
        std::atomic<std::uint32_t> request;
        std::atomic<std::uint32_t> reply;
        std::atomic<std::uint32_t> hostWaiting;
        std::atomic<std::uint32_t> spyWaiting;
    };
    static constexpr std::size_t kHeaderArea = 4096;
    static constexpr std::size_t kSize = kHeaderArea + kRequestArea + kReplyArea;

    unsigned char *requestArea() const { return base_ + kHeaderArea; }
    unsigned char *replyArea() const { return base_ + kHeaderArea + kRequestArea; }
    bool ring();
    // Sleeps on the socket until woken; Closed when the other side is gone.
    Received sleep(const std::optional<std::chrono::steady_clock::time_point> &deadline);

    unsigned char *base_ = nullptr;
    Header *header_ = nullptr;
    int socket_ = -1;
    int process_ = -1;
    std::uint32_t sequence_ = 0;
};

} // namespace sscard::spy::wire
