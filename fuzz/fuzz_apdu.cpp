// The reader's APDU handler: command APDUs to the compiled-in card and its
// PSAM.  Every command answers at least a status word and fits the response
// buffer of the C interface.
//
// Input: a seat choice byte, then commands, each a length byte and that many
// bytes.  A length of 0xFF instead takes the next byte as a new seat choice
// and powers that seat on afresh.
#include "fuzzsupport.h"

#include "SSCardDriver.h"
#include "cardimage.h"
#include "reader.h"

#include <cstdint>

namespace {

int seatFrom(std::uint8_t choice)
{
    static const int seats[] = {1, 2, 17, 18, 19, 20};
    return seats[choice % (sizeof seats / sizeof seats[0])];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const sim::CardImage image = sim::defaultImage();
    sim::Card card = image.card;
    sim::Reader reader;
    fuzz::Input input(data, size);

    int seat = seatFrom(input.byte());
    reader.powerOn(seat, card, image.reader);
    while (!input.done()) {
        const std::uint8_t length = input.byte();
        if (length == 0xFF) {
            reader.powerOff(seat);
            seat = seatFrom(input.byte());
            reader.powerOn(seat, card, image.reader);
            continue;
        }
        sim::Bytes command;
        for (std::uint8_t i = 0; i < length && !input.done(); ++i)
            command.push_back(input.byte());
        if (!sim::Reader::occupied(seat, card, image.reader))
            continue; // the driver refuses before it reaches the handler
        const sim::Bytes response = reader.exchange(seat, card, command);
        fuzz::require(response.size() >= 2, "a response ends with a status word");
        fuzz::require(response.size() <= SSCARD_RESPONSE_SIZE, "a response fits its buffer");
    }
    return 0;
}
