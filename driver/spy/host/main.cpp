// sscard-spy-host: runs the driver under test for the spy in a process of
// its own, so that a driver that crashes, ends its process or never returns
// takes only this process with it.  Started by the spy as
//   sscard-spy-host TARGET PARENT-PID
// with its end of the socket on wire::kHostSocket and the channel's memory
// on wire::kHostMemory; it loads TARGET, greets,
// then makes each call it is sent, handing the driver output buffers of the
// documented size followed by the guard zone and an inaccessible page, and
// ends when the spy's end closes or its parent dies.
#include "answercheck.h"
#include "channel.h"
#include "drivercontract.h"
#include "fencedbuffer.h"

#include <dlfcn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace sscard;
using contract::Kind;

std::array<void *, contract::kFunctionCount> entries{};

// One output buffer per size, reused from call to call.
kit::FencedBuffer &fencedBuffer(std::size_t size)
{
    static std::map<std::size_t, std::unique_ptr<kit::FencedBuffer>> buffers;
    std::unique_ptr<kit::FencedBuffer> &buffer = buffers[size];
    if (!buffer)
        buffer = std::make_unique<kit::FencedBuffer>(size, kit::kGuardSize);
    else
        buffer->clear();
    return *buffer;
}

// What one call's pointers point at while the driver runs.
struct CallStorage
{
    std::array<std::string, contract::kMaxParameters> texts;
    std::string command;
    kit::FencedBuffer *answer = nullptr;
    std::optional<int> length;
};

template <typename T>
T decode(spy::wire::Reader &request, const contract::Parameter &parameter, std::size_t index,
         CallStorage &storage)
{
    if constexpr (std::is_same_v<T, const char *>) {
        if (request.number<std::uint8_t>() == 0)
            return nullptr;
        storage.texts[index] = request.bytes();
        return storage.texts[index].c_str();
    } else if constexpr (std::is_same_v<T, const unsigned char *>) {
        if (request.number<std::uint8_t>() == 0)
            return nullptr;
        storage.command = request.bytes();
        return reinterpret_cast<const unsigned char *>(storage.command.data());
    } else if constexpr (std::is_same_v<T, char *> || std::is_same_v<T, unsigned char *>) {
        if (request.number<std::uint8_t>() == 0)
            return nullptr;
        storage.answer = &fencedBuffer(parameter.size);
        if (parameter.kind == Kind::TextInOut) {
            const std::string_view text = request.bytes();
            std::memcpy(storage.answer->data(), text.data(),
                        std::min(text.size(), parameter.size - 1));
        }
        return reinterpret_cast<T>(storage.answer->data());
    } else if constexpr (std::is_same_v<T, int *>) {
        if (request.number<std::uint8_t>() == 0)
            return nullptr;
        storage.length = request.number<std::int32_t>();
        return &*storage.length;
    } else {
        return request.number<T>();
    }
}

// What the spy needs of the answer buffer: a text up to its terminator (the
// spy reads no further), bytes up to the last that is not zero, and the
// guard zone as far as the driver wrote into it; the rest is as the spy
// laid it out.
void encodeAnswer(spy::wire::Writer &reply, const contract::Parameter &parameter,
                  const CallStorage &storage)
{
    if (storage.answer != nullptr) {
        const unsigned char *data = storage.answer->data();
        const std::size_t size = storage.answer->size();
        std::size_t used = size;
        if (parameter.kind == Kind::BytesOut) {
            while (used > 0 && data[used - 1] == 0)
                --used;
        } else {
            used = ::strnlen(reinterpret_cast<const char *>(data), size);
        }
        reply.bytes(data, used);
        static const std::vector<unsigned char> untouched(kit::kGuardSize, kit::kGuardByte);
        const bool guardKept = std::memcmp(data + size, untouched.data(), kit::kGuardSize) == 0;
        reply.bytes(data + size, guardKept ? 0 : storage.answer->bytesPastEnd());
    }
    if (storage.length)
        reply.number<std::int32_t>(*storage.length);
}

template <contract::Id id, typename... Parameters, std::size_t... Index>
void serveWith(int (*)(Parameters...), std::index_sequence<Index...>, spy::wire::Reader &request,
               spy::wire::Writer &reply)
{
    const contract::Function &function = contract::function(id);
    CallStorage storage;
    // A braced list is evaluated in order, as the parameters stand.
    const std::tuple<Parameters...> arguments{
        decode<Parameters>(request, function.parameters[Index], Index, storage)...};
    if (request.failed())
        std::abort(); // the spy sent what it never sends: nothing here can be trusted
    const auto entry = reinterpret_cast<int (*)(Parameters...)>(entries[std::size_t(id)]);
    const auto start = std::chrono::steady_clock::now();
    const int status = std::apply(entry, arguments);
    const auto end = std::chrono::steady_clock::now();
    reply.number<std::int32_t>(status);
    reply.number<std::int64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(end - start).count());
    encodeAnswer(reply, *function.answerBuffer(), storage);
}

template <typename Entry> struct ArgumentsOf;
template <typename... Parameters> struct ArgumentsOf<int (*)(Parameters...)>
{
    using type = std::tuple<Parameters...>;
};
template <typename Entry> using Arguments = typename ArgumentsOf<Entry>::type;

template <contract::Id id> void serve(spy::wire::Reader &request, spy::wire::Writer &reply)
{
    using Entry = contract::FunctionType_t<id> *;
    serveWith<id>(Entry(nullptr), std::make_index_sequence<std::tuple_size_v<Arguments<Entry>>>{},
                  request, reply);
}

using Server = void (*)(spy::wire::Reader &, spy::wire::Writer &);
constexpr std::array<Server, contract::kFunctionCount> kServers{{
#define HOST_SERVER(fn, shape, returns, parameters) &serve<contract::Id::fn>,
    SSCARD_CONTRACT_FUNCTIONS(HOST_SERVER)
#undef HOST_SERVER
}};

// Loads the target and says how that went; the loader's message starts with
// the path, which the spy names already.
spy::wire::Writer hello(const std::string &path)
{
    spy::wire::Writer greeting;
    void *library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    std::string failure;
    if (library == nullptr) {
        const char *reason = ::dlerror();
        failure = reason != nullptr ? reason : "cannot be loaded";
        if (failure.rfind(path + ": ", 0) == 0)
            failure.erase(0, path.size() + 2);
    } else {
        for (const contract::Function &function : contract::functions())
            entries[std::size_t(function.id)] =
                ::dlsym(library, std::string(function.name).c_str());
    }
    greeting.number<std::uint8_t>(library != nullptr);
    greeting.text(failure);
    for (void *entry : entries)
        greeting.number<std::uint8_t>(entry == nullptr);
    return greeting;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "sscard-spy-host: started by the spy only (sscard-spy --isolate)\n");
        return 2;
    }
    // Ends with the program that started it, even in the middle of a call;
    // if that program is gone already, at once.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != std::atoi(argv[2]))
        return 1;
    // The driver's faults end this process by their signal, which the spy
    // names; a sanitizer's handler would turn them into an exit of its own.
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        std::signal(signal, SIG_DFL);
    const int socket = spy::wire::kHostSocket;
    spy::wire::Channel channel(spy::wire::kHostMemory, socket);
    if (!channel.valid())
        return 1;
    ::close(spy::wire::kHostMemory);
    if (!spy::wire::send(socket, hello(argv[1]).frame()))
        return 1;
    // A program that makes one call often makes the next at once.
    constexpr std::chrono::microseconds nextCallSpin(200);
    std::vector<unsigned char> payload;
    while (channel.awaitRequest(payload, nextCallSpin) == spy::wire::Received::Frame) {
        spy::wire::Reader request(std::move(payload));
        const auto id = request.number<std::uint16_t>();
        if (request.failed() || id >= contract::kFunctionCount || entries[id] == nullptr)
            return 1;
        spy::wire::Writer reply;
        kServers[id](request, reply);
        if (!channel.answer(reply.frame()))
            return 1;
        payload.clear();
    }
    return 0;
}
