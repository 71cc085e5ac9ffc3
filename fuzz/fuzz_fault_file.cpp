// The fault-file reader on any file content, beside the compiled-in card.  A
// file it refuses makes every call answer -11 with a message; rules it takes
// act on calls without breaking them: every call answers with a status, and
// a failure always carries a message.
#include "fuzzsupport.h"

#include "simulator.h"

#include <cstdint>
#include <string>

namespace {

void checked(const sim::Reply &reply)
{
    fuzz::require(reply.ok() || reply.status > 0 || !reply.text.empty(),
                  "a failure carries a message");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const fuzz::TempDir dir;
    const std::string path = dir.file("faults.json");
    fuzz::writeFile(path, data, size);

    sim::Simulator simulator(sim::Config{{}, path, {}});
    const sim::Reply first = simulator.readCardBas(3);
    checked(first);
    if (first.status == sim::ImageError) {
        // A refused file refuses the reader functions too.
        fuzz::require(simulator.readerOpen("AUTO").status == sim::ImageError,
                      "a refused fault file refuses every function");
        return 0;
    }
    // A few calls of each kind, more than once, so that "after" and "count"
    // take effect.
    for (int round = 0; round < 3; ++round) {
        checked(simulator.readCardBas(1));
        checked(simulator.readDebitRecord(3));
        checked(simulator.verifyPin(3));
        checked(simulator.readCardBasStep1(3));
        checked(simulator.readCardBasStep1ToStep2("0000000000000000"));
        const sim::Reply opened = simulator.readerOpen("AUTO");
        checked(opened);
        simulator.readerStatus(opened.status, 1); // slot states carry no message
        const sim::Reply atr = simulator.readerPowerOn(opened.status, 1);
        checked(atr);
        fuzz::require(atr.status <= 0 || static_cast<std::size_t>(atr.status) == atr.text.size(),
                      "a power-on answers the length of its ATR");
        const unsigned char challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
        checked(simulator.readerApplication(opened.status, 1, sizeof challenge, challenge));
        checked(simulator.readerClose(opened.status));
    }
    return 0;
}
