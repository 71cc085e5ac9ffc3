// The fault-file reader on any file content, beside the compiled-in card.  A
// file it refuses makes every call answer -11 with a message; rules it takes
// act on calls without breaking them: every call answers with a status, and
// a failure always carries a message.
#include "fuzzsupport.h"

#include "simulator.h"

#include <cstdint>
#include <string>

using sscard::contract::Id;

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
    const sim::Reply first = simulator.call<Id::iReadCardBas>(3);
    checked(first);
    if (first.status == sim::ImageError) {
        // A refused file refuses the reader functions too.
        fuzz::require(simulator.call<Id::ICC_Reader_Open>("AUTO").status == sim::ImageError,
                      "a refused fault file refuses every function");
        return 0;
    }
    // A few calls of each kind, more than once, so that "after" and "count"
    // take effect.
    for (int round = 0; round < 3; ++round) {
        checked(simulator.call<Id::iReadCardBas>(1));
        checked(simulator.call<Id::iReadDebitRecord>(3));
        checked(simulator.call<Id::iVerifyPIN>(3));
        checked(simulator.call<Id::iReadCardBas_HSM_Step1>(3));
        checked(simulator.call<Id::iReadCardBas_HSM_Step1tostep2>("0000000000000000"));
        const sim::Reply opened = simulator.call<Id::ICC_Reader_Open>("AUTO");
        checked(opened);
        simulator.call<Id::ICC_Reader_GetStatus>(opened.status, 1); // slot states carry no message
        const sim::Reply atr = simulator.call<Id::ICC_Reader_PowerOn>(opened.status, 1);
        checked(atr);
        fuzz::require(atr.status <= 0 || static_cast<std::size_t>(atr.status) == atr.text.size(),
                      "a power-on answers the length of its ATR");
        const unsigned char challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
        checked(simulator.call<Id::ICC_Reader_Application>(opened.status, 1, sizeof challenge,
                                                           challenge));
        checked(simulator.call<Id::ICC_Reader_Close>(opened.status));
    }
    return 0;
}
