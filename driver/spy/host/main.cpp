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
#include "parametervisit.h"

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

// Reads the arguments of one call as the spy laid them out.
class Decoder
{
public:
    Decoder(spy::wire::Reader &request, CallStorage &storage)
        : request_(request)
        , storage_(storage)
    {
    }

    template <typename At> typename At::type operator()(At)
    {
        constexpr Kind kind = At::kind;
        using Type = typename At::type;
        if constexpr (!std::is_pointer_v<Type>) {
            return request_.number<Type>();
        } else {
            if (request_.number<std::uint8_t>() == 0)
                return nullptr;
            if constexpr (kind == Kind::Text) {
                storage_.texts[At::index] = request_.bytes();
                return storage_.texts[At::index].c_str();
            } else if constexpr (kind == Kind::Command) {
                storage_.command = request_.bytes();
                return reinterpret_cast<Type>(storage_.command.data());
            } else if constexpr (kind == Kind::LengthOut) {
                storage_.length = request_.number<std::int32_t>();
                return &*storage_.length;
            } else {
                storage_.answer = &fencedBuffer(At::parameter().size);
                if constexpr (kind == Kind::TextInOut) {
                    const std::string_view text = request_.bytes();
                    std::memcpy(storage_.answer->data(), text.data(),
                                std::min(text.size(), At::parameter().size - 1));
                }
                return reinterpret_cast<Type>(storage_.answer->data());
            }
        }
    }

private:
    spy::wire::Reader &request_;
    CallStorage &storage_;
};

// What the spy needs of the answer buffer: a text up to its terminator (the
// spy reads no further), bytes up to the last that is not zero, and the
// guard zone as far as the driver wrote into it; the rest is as the spy
// laid it out.
void encodeAnswer(spy::wire::Writer &reply, const contract::Parameter *answer,
                  const CallStorage &storage)
{
    if (storage.answer != nullptr) {
        const unsigned char *data = storage.answer->data();
        const std::size_t size = storage.answer->size();
        std::size_t used = size;
        if (answer->kind == Kind::BytesOut) {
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

// Makes the call the request asks for and writes its reply.
void serve(contract::Id id, spy::wire::Reader &request, spy::wire::Writer &reply)
{
    kit::visitFunction(id, [&](auto tag) {
        constexpr contract::Id I = decltype(tag)::value;
        CallStorage storage;
        const kit::Arguments<I> arguments = kit::makeArguments<I>(Decoder(request, storage));
        if (request.failed())
            std::abort(); // the spy sent what it never sends: nothing here can be trusted
        const auto entry = reinterpret_cast<contract::FunctionType_t<I> *>(entries[std::size_t(I)]);
        const auto start = std::chrono::steady_clock::now();
        const int status = std::apply(entry, arguments);
        const auto end = std::chrono::steady_clock::now();
        reply.number<std::int32_t>(status);
        reply.number<std::int64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(end - start).count());
        encodeAnswer(reply, contract::function(I).answerBuffer(), storage);
    });
}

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
        serve(contract::Id(id), request, reply);
        if (!channel.answer(reply.frame()))
            return 1;
        payload.clear();
    }
    return 0;
}
