// sscard-spy-host: runs the driver under test for the spy in a process of
// its own, so that a driver that crashes, ends its process or never returns
// takes only this process with it.  Started by the spy as
//   sscard-spy-host TARGET PARENT-PID
// with its end of the socket on wire::kHostSocket and the channel's memory
// on wire::kHostMemory; it loads TARGET, greets,
// then makes each call it is sent, handing the driver the output buffers of
// a kit::CallFrame (the documented size, the guard zone, an inaccessible
// page), and ends when the spy's end closes or its parent dies.
#include "callcodec.h"
#include "callframe.h"
#include "drivercontract.h"
#include "hostchannel.h"
#include "parametervisit.h"

#include <dlfcn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace sscard;

std::array<void *, contract::kFunctionCount> entries{};

// Makes the call the request asks for, its output buffers the frame's, and
// writes its reply.
spy::wire::Writer serve(contract::Id id, spy::wire::Reader &request)
{
    return kit::visitFunction(id, [&](auto tag) {
        constexpr contract::Id I = decltype(tag)::value;
        kit::CallFrame frame(contract::function(I));
        spy::wire::RequestDecoder decoder(request);
        const kit::Arguments<I> arguments = frame.lay<I>(decoder);
        if (request.failed())
            std::abort(); // the spy sent what it never sends: nothing here can be trusted
        const auto entry = reinterpret_cast<contract::FunctionType_t<I> *>(entries[std::size_t(I)]);
        const auto start = std::chrono::steady_clock::now();
        const int status = std::apply(entry, arguments);
        const auto end = std::chrono::steady_clock::now();
        return spy::wire::encodeReply(
            status, std::chrono::duration_cast<std::chrono::microseconds>(end - start).count(),
            frame);
    });
}

// Loads the target and says how that went; the loader's message starts with
// the path, which the spy names already.
spy::wire::Writer hello(const std::string &path)
{
    spy::wire::Greeting greeting;
    void *library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *reason = ::dlerror();
        greeting.failure = reason != nullptr ? reason : "cannot be loaded";
        if (greeting.failure.rfind(path + ": ", 0) == 0)
            greeting.failure.erase(0, path.size() + 2);
    } else {
        for (const contract::Function &function : contract::functions())
            entries[std::size_t(function.id)] =
                ::dlsym(library, std::string(function.name).c_str());
    }
    greeting.loaded = library != nullptr;
    for (std::size_t i = 0; i < entries.size(); ++i)
        greeting.missing[i] = entries[i] == nullptr;
    return spy::wire::encodeGreeting(greeting);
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
    spy::wire::HostChannel channel(spy::wire::kHostMemory, socket);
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
        spy::wire::Writer reply = serve(contract::Id(id), request);
        if (!channel.answer(reply.frame()))
            return 1;
        payload.clear();
    }
    return 0;
}
