/*
 * Keeps the reader's handles and the power state of its seats, and answers command APDUs the way a
 * card or PSAM would. A seat gets its entry on power-on and loses it on power-off; the entry also
 * holds the selected file, which SELECT sets and READ BINARY uses. exchange() sends seats 1 and 2
 * to the CPU card and higher numbers to the PSAM answers. Card and reader data are passed in on
 * each call, so they can change between calls while handles and seats stay.
 */
#include "reader.h"

#include "protocol.h"

namespace sim {

namespace {

Bytes word(std::uint16_t sw)
{
    return {static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw)};
}

Bytes withWord(Bytes data, std::uint16_t sw)
{
    const Bytes status = word(sw);
    data.insert(data.end(), status.begin(), status.end());
    return data;
}

// Body of a command after its header: Lc and data, and Le when given.
struct Body
{
    bool valid = true;
    Bytes data;
    std::optional<std::size_t> le;
};

Body parseBody(const Bytes &command)
{
    Body body;
    // The header's four bytes must be there already; exchange() refuses anything shorter.
    if (command.size() == 4)
        return body;
    const std::size_t first = command[4];
    if (command.size() == 5) {
        // A single byte after the header is Le, and 0 stands for 256.
        body.le = first == 0 ? 256 : first;
        return body;
    }
    // Lc must be at least 1 here, so extended lengths, which start with a 0 byte, are refused.
    if (first == 0 || command.size() < 5 + first) {
        body.valid = false;
        return body;
    }
    body.data.assign(command.begin() + 5, command.begin() + 5 + static_cast<long>(first));
    // One byte beyond the data is Le; more than one makes the body invalid. With Lc 2, a command
    // of 7 bytes has no Le, one of 8 has it, and one of 9 is refused.
    if (command.size() == 6 + first)
        body.le = command.back() == 0 ? 256 : command.back();
    else if (command.size() != 5 + first)
        body.valid = false;
    return body;
}

// A file is selected by its two-byte identifier, the last four digits of its
// designation (SSSEEF05 is EF05).
std::optional<std::uint16_t> fileIdentifier(const std::string &name)
{
    if (name.size() < 4)
        return std::nullopt;
    const std::optional<Bytes> id = fromHex(name.substr(name.size() - 4));
    if (!id)
        return std::nullopt;
    return static_cast<std::uint16_t>((*id)[0] << 8 | (*id)[1]);
}

void appendLength(Bytes &out, std::size_t length)
{
    // Lengths follow the BER form: 100 is 64, 200 is 81 C8 and 300 is 82 01 2C. Two length bytes
    // are the most written, so a value must stay below 65536 bytes.
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else if (length < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(length));
    }
}

} // namespace

Bytes fileContent(const CardFile &file)
{
    Bytes out;
    for (const auto &[number, item] : file.items) {
        // The item number is read as hexadecimal, and one that is not hexadecimal gets tag 0.
        out.push_back(fromHex(number).value_or(Bytes{0})[0]);
        appendLength(out, item.value.size());
        out.insert(out.end(), item.value.begin(), item.value.end());
    }
    return out;
}

std::int64_t Reader::open()
{
    // The counter does not go back on close(), so a closed handle's number is not given out by the
    // next open().
    const std::int64_t handle = nextHandle_++;
    handles_.insert(handle);
    return handle;
}

bool Reader::close(std::int64_t handle)
{
    return handles_.erase(handle) != 0;
}

bool Reader::isSeat(int seat)
{
    return seat == kSeatContact || seat == kSeatContactless || (seat >= 17 && seat <= 20);
}

bool Reader::occupied(int seat, const Card &card, const ReaderInfo &info)
{
    if (seat == kSeatContact)
        return card.slot == Slot::Contact;
    if (seat == kSeatContactless)
        return card.slot == Slot::Contactless;
    return info.psamAtr.count(seat) != 0;
}

bool Reader::powered(int seat) const
{
    const auto found = seats_.find(seat);
    return found != seats_.end() && found->second.powered;
}

int Reader::status(int seat, const Card &card, const ReaderInfo &info) const
{
    // Occupancy is tested first, because a seat entry can outlast the card that was in it; such a
    // seat counts as empty.
    if (!occupied(seat, card, info))
        return SeatEmpty;
    return powered(seat) ? SeatPowered : SeatUnpowered;
}

Bytes Reader::powerOn(int seat, const Card &card, const ReaderInfo &info)
{
    if (!occupied(seat, card, info))
        return {};
    // A fresh entry replaces the old one, so powering on again also drops the file selection.
    seats_[seat] = Seat{true, {}};
    // at() cannot throw here, since occupied() has already found the seat's ATR.
    return seat <= kSeatContactless ? card.atr : info.psamAtr.at(seat);
}

void Reader::powerOff(int seat)
{
    seats_.erase(seat);
}

Bytes Reader::exchange(int seat, Card &card, const Bytes &command)
{
    if (command.size() < 4)
        return word(0x6700);
    // The caller must have checked that the seat is powered: this lookup adds an unpowered entry
    // when there is none.
    Seat &state = seats_[seat];
    return seat <= kSeatContactless ? cardCommand(state, card, command) : psamCommand(command);
}

Bytes Reader::psamCommand(const Bytes &command)
{
    const Body body = parseBody(command);
    if (!body.valid)
        return word(0x6700);
    if (command[1] == 0x84) {
        if (!body.le || (*body.le != 4 && *body.le != 8))
            return word(0x6700);
        return withWord(randomBytes(*body.le), 0x9000);
    }
    // Only 3F00 can be selected, and no selection is stored for a PSAM.
    if (command[1] == 0xA4)
        return word(body.data == Bytes{0x3F, 0x00} ? 0x9000 : 0x6A82);
    return word(0x6D00);
}

Bytes Reader::cardCommand(Seat &seat, Card &card, const Bytes &command)
{
    const std::uint8_t cla = command[0];
    const std::uint8_t ins = command[1];
    const std::uint8_t p1 = command[2];
    const std::uint8_t p2 = command[3];
    if (cla != 0x00 && cla != 0x80 && cla != 0x84)
        return word(0x6E00);
    const Body body = parseBody(command);
    switch (ins) {
    case 0xA4: { // SELECT
        if (!body.valid || body.data.empty())
            return word(0x6700);
        // P1 = 04 selects by full name; SSSE is the top level and leaves no file selected. A
        // failed SELECT keeps the earlier selection.
        if (p1 == 0x04) {
            const std::string name(body.data.begin(), body.data.end());
            if (name == "SSSE") {
                seat.selectedFile.clear();
                return word(0x9000);
            }
            if (card.files.count(name) == 0)
                return word(0x6A82);
            seat.selectedFile = name;
            return word(0x9000);
        }
        if ((p1 != 0x00 && p1 != 0x02) || body.data.size() != 2)
            return word(0x6A86);
        const std::uint16_t id = static_cast<std::uint16_t>(body.data[0] << 8 | body.data[1]);
        if (id == 0x3F00) {
            seat.selectedFile.clear();
            return word(0x9000);
        }
        // The first file in the container's order wins if two names end in the same four digits. A
        // name without a valid identifier never matches.
        for (const auto &[name, file] : card.files)
            if (fileIdentifier(name) == id) {
                seat.selectedFile = name;
                return word(0x9000);
            }
        return word(0x6A82);
    }
    case 0xB0: { // READ BINARY
        if (!body.valid || !body.data.empty())
            return word(0x6700);
        // The high bit of P1 would select a file by short identifier, which is not supported;
        // without it the offset is at most 32767.
        if ((p1 & 0x80) != 0)
            return word(0x6A81);
        const auto file = card.files.find(seat.selectedFile);
        // The name is looked up at each read, as the card passed in may no longer hold the
        // selected file.
        if (seat.selectedFile.empty() || file == card.files.end())
            return word(0x6986);
        const Bytes content = fileContent(file->second);
        const std::size_t offset = static_cast<std::size_t>(p1 << 8 | p2);
        // This also keeps the subtraction below from wrapping. An offset equal to the size passes
        // and yields no data with 6282.
        if (offset > content.size())
            return word(0x6B00);
        const std::size_t wanted = body.le.value_or(256);
        // With 300 bytes of content, P1 P2 = 01 10 (offset 272) and Le 0, 256 bytes are wanted and
        // 28 are returned with 6282.
        const std::size_t count = std::min(wanted, content.size() - offset);
        Bytes data(content.begin() + static_cast<long>(offset),
                   content.begin() + static_cast<long>(offset + count));
        return withWord(std::move(data), count < wanted ? 0x6282 : 0x9000);
    }
    case 0x84: { // GET CHALLENGE
        if (!body.valid || !body.data.empty() || !body.le ||
            (*body.le != 4 && *body.le != 8 && *body.le != 16))
            return word(0x6700);
        return withWord(randomBytes(*body.le), 0x9000);
    }
    case 0x20: { // VERIFY
        if (!body.valid || p1 != 0x00)
            return word(body.valid ? 0x6A86 : 0x6700);
        // Tested before the empty-data query, so a blocked PIN answers 6983 to that query as well.
        if (card.pin.blocked())
            return word(0x6983);
        // Without data the command only asks for the remaining tries: three left gives 63C3. The
        // mask keeps the count in the last nibble.
        if (body.data.empty())
            return word(static_cast<std::uint16_t>(0x63C0 | (card.pin.triesLeft & 0x0F)));
        // Malformed BCD is refused before verifyPin() is called.
        const std::optional<std::string> pin = protocol::paddedBcdDigits(body.data);
        if (!pin)
            return word(0x6A80);
        const Reply verified = card.verifyPin(*pin);
        if (verified.ok())
            return word(0x9000);
        // The state is asked again because the attempt itself may have left the PIN blocked.
        if (card.pin.blocked())
            return word(0x6983);
        return word(static_cast<std::uint16_t>(0x63C0 | (card.pin.triesLeft & 0x0F)));
    }
    default:
        return word(0x6D00);
    }
}

} // namespace sim
