// What the driver functions act on: the card image (the card, the PIN pad,
// the reader's and the encryption machine's settings), the card's chains in
// progress and the reader's handles and seats.  The behaviours of the
// functions (behaviours.cpp) read and change it; the simulator around them
// keeps it in step with the image file.
#pragma once

#include "cardimage.h"
#include "chains.h"
#include "hsm.h"
#include "reader.h"
#include "status.h"

#include <cstdint>
#include <optional>
#include <string>

namespace sim {

struct Devices
{
    std::optional<CardImage> image; // none while the image file is unusable
    CardChains chains;
    Reader reader;
    std::size_t pinPadPosition = 0;

    Reply findCard(int cardType) const;
    Reply cardPresent() const;
    Reply handleCheck(std::int64_t handle) const;
    std::optional<std::string> nextPinPadEntry();
    Hsm hsm() const;
    // The card in another slot: chains in progress end, its seats lose power.
    void moveCard(Slot slot);
};

} // namespace sim
