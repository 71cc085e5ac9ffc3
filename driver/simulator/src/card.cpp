/*
 * Holds the card's state and applies reads, writes, PIN operations and debits to it. Each
 * operation checks its input before the change it guards and answers with a Reply carrying either
 * the text or the error. Item access goes through checkAddress, then checkWrite for a write, and
 * only then touches the maps. Operations that alter items, PIN or debits raise the shared revision
 * counter, so a new one that does so must raise it as well.
 */
#include "card.h"

namespace sim {

namespace {

std::string itemName(const std::string &file, const std::string &item)
{
    return file + "/" + item;
}

} // namespace

// Accepts 4 to 12 ASCII digits; an empty PIN fails on length.
bool isValidPin(std::string_view pin)
{
    if (pin.size() < 4 || pin.size() > 12)
        return false;
    for (char c : pin)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::string slotName(Slot slot)
{
    switch (slot) {
    case Slot::Contact:
        return "contact";
    case Slot::Contactless:
        return "contactless";
    case Slot::None:
        break;
    }
    return "none";
}

std::optional<Slot> slotNamed(std::string_view name)
{
    // Comparing against slotName keeps the two directions in step. The match is exact, so
    // "Contact" is not found.
    for (const Slot slot : {Slot::Contact, Slot::Contactless, Slot::None})
        if (name == slotName(slot))
            return slot;
    return std::nullopt;
}

// Resolves a field at the time of the call, so a linked item's current value is seen. An index out
// of range, or a link to a file or item the card lacks, gives an empty string. Positions matter:
// cardNumber reads index 2 and identificationCode index 3.
std::string Card::basicField(std::size_t index) const
{
    if (index >= basicInfo.size())
        return {};
    const BasicField &field = basicInfo[index];
    if (field.file.empty())
        return field.value;
    const auto file = files.find(field.file);
    if (file == files.end())
        return {};
    const auto item = file->second.items.find(field.item);
    return item == file->second.items.end() ? std::string() : item->second.value;
}

std::string Card::basicInfoText() const
{
    std::string text;
    // The separator follows every field, the last included, so an empty field keeps its place:
    // "a", "" and "b" give "a||b|".
    for (std::size_t i = 0; i < basicInfo.size(); ++i)
        text += basicField(i) + "|";
    return text;
}

Reply Card::checkCheckInfo(std::string_view text) const
{
    const Parsed<CheckInfo> info = parseCheckInfo(text);
    if (!info.ok())
        return failure(FormatError, info.error());
    if (info.value().identificationCode != identificationCode())
        return failure(CheckInfoMismatch, "卡校验信息不符: 识别码与卡片不一致");
    if (info.value().cardNumber != cardNumber())
        return failure(CheckInfoMismatch, "卡校验信息不符: 卡号与卡片不一致");
    return success();
}

// Callers rely on success here before using at() on the maps, which would throw for a missing key.
// An address without items passes if its file exists.
Reply Card::checkAddress(const FileAddress &address) const
{
    const auto file = files.find(address.file);
    if (file == files.end())
        return failure(FileError, "文件不存在: " + printable(address.file));
    for (const std::string &item : address.items)
        if (file->second.items.count(item) == 0)
            return failure(FileError, "数据项不存在: " + itemName(address.file, item));
    return success();
}

Reply Card::readItems(const FileAddress &address) const
{
    Reply checked = checkAddress(address);
    if (!checked.ok())
        return checked;
    const CardFile &file = files.at(address.file);
    std::string text;
    for (const std::string &item : address.items)
        text += file.items.at(item).value + "|";
    return success(text);
}

Reply Card::checkWrite(const FileAddress &address, const WriteData &data) const
{
    Reply checked = checkAddress(address);
    if (!checked.ok())
        return checked;
    if (data.file != address.file)
        return failure(FormatError, "待写数据的文件(" + printable(data.file) + ")与文件地址(" +
                                        address.file + ")不符");
    // The counts must agree before the loop, which uses one index for both lists.
    if (data.values.size() != address.items.size())
        return failure(FormatError, "待写数据个数(" + std::to_string(data.values.size()) +
                                        ")与数据项个数(" + std::to_string(address.items.size()) +
                                        ")不符");
    const CardFile &file = files.at(address.file);
    for (std::size_t i = 0; i < address.items.size(); ++i) {
        const Item &item = file.items.at(address.items[i]);
        if (!item.writable)
            return failure(FileError, "数据项只读: " + itemName(address.file, address.items[i]));
        // The limit counts bytes, not characters: a value of ten three-byte Chinese characters
        // needs a maxLength of at least 30.
        if (data.values[i].size() > item.maxLength)
            return failure(FormatError, "数据项" + itemName(address.file, address.items[i]) +
                                            "的值过长(最长" + std::to_string(item.maxLength) +
                                            "字节)");
    }
    return success();
}

Reply Card::writeItems(const FileAddress &address, const WriteData &data)
{
    // Every item is checked before the first is assigned, so a refused write leaves the card as it
    // was, never half written.
    Reply checked = checkWrite(address, data);
    if (!checked.ok())
        return checked;
    CardFile &file = files.at(address.file);
    std::string written = address.file + "|";
    for (std::size_t i = 0; i < address.items.size(); ++i) {
        file.items.at(address.items[i]).value = data.values[i];
        written += address.items[i] + "|";
    }
    // One step per call, however many items were written, and even if the values are the same as
    // before.
    ++revision;
    return success(written);
}

Reply Card::verifyPin(std::string_view entry)
{
    // Tested before the comparison, so a blocked card refuses even the right PIN and triesLeft
    // doesn't fall below zero here.
    if (pin.blocked())
        return failure(PinBlocked, "PIN已锁定,请解锁");
    if (entry != pin.value) {
        --pin.triesLeft;
        ++revision;
        // The try that uses up the last chance answers PinBlocked rather than PinWrong. With a
        // limit of 3, wrong entries answer 2 left, 1 left, then blocked.
        if (pin.blocked())
            return failure(PinBlocked, "PIN错误,PIN已锁定");
        return failure(PinWrong, "PIN错误,还可尝试" + std::to_string(pin.triesLeft) + "次");
    }
    // A correct PIN with all tries left changes nothing, so revision stays put and the call counts
    // as a mere read of the card.
    if (pin.triesLeft != pin.tryLimit) {
        pin.triesLeft = pin.tryLimit;
        ++revision;
    }
    return success("PIN正确");
}

Reply Card::changePin(std::string_view oldPin, std::string_view newPin, std::string_view again)
{
    // The old PIN goes through the normal check, so a wrong one costs a try and a right one
    // restores the count, even if the new PIN is then refused. Differing new entries also answer
    // PinWrong, but cost no try.
    Reply verified = verifyPin(oldPin);
    if (!verified.ok())
        return verified;
    if (newPin != again)
        return failure(PinWrong, "两次输入的新PIN不一致");
    if (!isValidPin(newPin))
        return failure(FormatError, "新PIN应为4到12位数字");
    pin.value = std::string(newPin);
    ++revision;
    return success("PIN已修改");
}

// Sets a new PIN without verifying the old one, so it works on a blocked card too, and the full
// tries unblock it. A malformed PIN is refused before anything changes.
Reply Card::reloadPin(std::string_view newPin)
{
    if (!isValidPin(newPin))
        return failure(FormatError, "重置的PIN应为4到12位数字");
    pin.value = std::string(newPin);
    pin.triesLeft = pin.tryLimit;
    ++revision;
    return success("PIN已重置");
}

Reply Card::unblockPin()
{
    // Only the tries are restored; the PIN value stays. Revision rises even if the card wasn't
    // blocked.
    pin.triesLeft = pin.tryLimit;
    ++revision;
    return success("PIN已解锁");
}

Reply Card::debit(const DebitInfo &info)
{
    // Checked before counting up, so 99999999 is the last number given out, and a refused debit
    // leaves the counter and records alone.
    if (debitCounter >= 99999999u)
        return failure(FileError, "交易序号已用完");
    ++debitCounter;
    debitRecords.insert(debitRecords.begin(),
                        DebitRecord{debitCounter, info.time, info.amountCents, info.totalCents});
    // New records go in at the front, so cutting the tail drops the oldest: with a maximum of 10,
    // the eleventh debit pushes out the first. The counter is separate and keeps rising.
    if (debitRecords.size() > maxDebitRecords)
        debitRecords.resize(maxDebitRecords);
    ++revision;
    return success(transactionNumber(debitCounter) + "|");
}

std::string Card::debitRecordsText() const
{
    std::string text;
    // Each record adds four fields, each ended by "|", in stored order; a card without debits
    // gives an empty text.
    for (const DebitRecord &record : debitRecords)
        text += transactionNumber(record.number) + "|" + record.time + "|" +
                formatAmount(record.amountCents) + "|" + formatAmount(record.totalCents) + "|";
    return text;
}

} // namespace sim
