/*
 * Answers where the card lies, moves it between slots and hands out PIN pad entries. The state
 * sits in the card image, with the chains and the reader's seats kept in line when the card moves.
 * Apart from the handle check, the functions dereference the image, so one must be loaded first.
 */
#include "devices.h"

#include <algorithm>

namespace sim {

void Devices::moveCard(Slot slot)
{
    // Naming the current slot again changes nothing, so chains and seat power survive it.
    if (image->card.slot == slot)
        return;
    image->card.slot = slot;
    chains.reset();
    reader.powerOff(kSeatContact);
    reader.powerOff(kSeatContactless);
}

Reply Devices::findCard(int cardType) const
{
    const Slot slot = image->card.slot;
    switch (cardType) {
    case 1:
        return slot == Slot::Contact ? success() : failure(NoCard, "接触卡座中没有卡片");
    case 2:
        return slot == Slot::Contactless ? success() : failure(NoCard, "非接触感应区没有卡片");
    case 3:
    case 4:
        return slot != Slot::None ? success() : failure(NoCard, "接触卡座和非接触感应区都没有卡片");
    default:
        return failure(BadArgument, "卡类型无效: " + std::to_string(cardType) + "(应为1到4)");
    }
}

Reply Devices::cardPresent() const
{
    return image->card.slot != Slot::None ? success() : failure(NoCard, "读卡器中没有卡片");
}

std::optional<std::string> Devices::nextPinPadEntry()
{
    const std::vector<std::string> &entries = image->pinPad;
    if (entries.empty())
        return std::nullopt;
    // Past the end the last entry repeats: two entries give indexes 0, 1, 1, 1.
    const std::string &entry = entries[std::min(pinPadPosition, entries.size() - 1)];
    ++pinPadPosition;
    return entry;
}

Hsm Devices::hsm() const
{
    return Hsm(image->card.algorithm, image->hsmKeys, image->card.pin.resetValue,
               image->card.pin.puk);
}

Reply Devices::handleCheck(std::int64_t handle) const
{
    return reader.isOpen(handle) ? success() : failure(InvalidHandle, "读卡器句柄无效或未打开");
}

} // namespace sim
