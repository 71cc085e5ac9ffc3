// The reader: its handles, its card seats (the CPU card's contact and
// contactless seats, four PSAM seats) and the APDU exchange with what sits in
// them.
#pragma once

#include "card.h"
#include "cardimage.h"

#include <cstdint>
#include <map>
#include <set>

namespace sim {

constexpr int kSeatContact = 1;
constexpr int kSeatContactless = 2;

// Slot states as ICC_Reader_GetStatus answers them.
enum SeatState : int {
    SeatPowered = 0,
    SeatWrongCard = -1,
    SeatEmpty = -2,
    SeatUnpowered = -3,
    SeatMute = -4,
};

class Reader
{
public:
    std::int64_t open();
    bool close(std::int64_t handle);
    bool isOpen(std::int64_t handle) const { return handles_.count(handle) != 0; }

    static bool isSeat(int seat);
    // Whether something sits in the seat, for this card and reader.
    static bool occupied(int seat, const Card &card, const ReaderInfo &info);

    int status(int seat, const Card &card, const ReaderInfo &info) const;
    // Powers the seat on; answers the ATR, or nothing when the seat is empty.
    Bytes powerOn(int seat, const Card &card, const ReaderInfo &info);
    void powerOff(int seat);
    bool powered(int seat) const;

    // One command APDU to the powered seat; answers data and status word.
    Bytes exchange(int seat, Card &card, const Bytes &command);

private:
    struct Seat
    {
        bool powered = false;
        std::string selectedFile; // empty: none
    };

    Bytes cardCommand(Seat &seat, Card &card, const Bytes &command);
    Bytes psamCommand(const Bytes &command);

    std::set<std::int64_t> handles_;
    std::int64_t nextHandle_ = 1;
    std::map<int, Seat> seats_;
};

// The binary content of a card file: one TLV per item, tag = item number.
Bytes fileContent(const CardFile &file);

} // namespace sim
