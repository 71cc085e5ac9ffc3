// The virtual card: its files and items, basic information, PIN, debit
// records and keys, with the checks a card makes before it acts.
#pragma once

#include "bytes.h"
#include "crypto.h"
#include "fields.h"
#include "status.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

enum class Slot { None, Contact, Contactless };

struct Item
{
    std::string value;
    std::size_t maxLength = 0; // bytes of UTF-8
    bool writable = true;
};

struct CardFile
{
    std::map<std::string, Item> items; // by two upper-case hexadecimal digits
};

// A basic-information field is either a fixed text or the value of an item,
// so that writing the name item also changes the name in the basic information.
struct BasicField
{
    std::string name;
    std::string value;
    std::string file;
    std::string item;
};

struct Pin
{
    std::string value;
    int tryLimit = 3;
    int triesLeft = 3;
    std::string resetValue; // what a PIN reset sets
    std::string puk;

    bool blocked() const { return triesLeft <= 0; }
};

struct DebitRecord
{
    std::uint32_t number = 0;
    std::string time;
    std::int64_t amountCents = 0;
    std::int64_t totalCents = 0;
};

struct Keys
{
    Bytes internalAuth; // the card proves itself to the terminal
    Bytes externalAuth; // the terminal proves itself to the card
    Bytes read;
    Bytes write;
    Bytes purchase;
    Bytes pinAdmin; // PUK authentication and PIN reset/unblock commands
};

struct Card
{
    Slot slot = Slot::Contact;
    Algorithm algorithm = Algorithm::SM4;
    Bytes atr;
    std::vector<BasicField> basicInfo;
    std::map<std::string, CardFile> files;
    Pin pin;
    std::vector<DebitRecord> debitRecords; // newest first
    std::uint32_t debitCounter = 0;
    std::size_t maxDebitRecords = 10;
    Keys keys;
    // Counts the changes of what a write-back stores (items, PIN, debits),
    // so that a call learns whether it changed the card without comparing.
    std::uint64_t revision = 0;

    std::string basicInfoText() const;
    std::string basicField(std::size_t index) const;
    std::string identificationCode() const { return basicField(3); }
    std::string cardNumber() const { return basicField(2); }

    Reply checkCheckInfo(std::string_view text) const;
    // The file and every item exist.
    Reply checkAddress(const FileAddress &address) const;
    Reply readItems(const FileAddress &address) const;
    // The data matches the address and fits; nothing is written.
    Reply checkWrite(const FileAddress &address, const WriteData &data) const;
    Reply writeItems(const FileAddress &address, const WriteData &data);

    Reply verifyPin(std::string_view entry);
    Reply changePin(std::string_view oldPin, std::string_view newPin, std::string_view again);
    Reply reloadPin(std::string_view newPin);
    Reply unblockPin();

    Reply debit(const DebitInfo &info);
    std::string debitRecordsText() const;
};

bool isValidPin(std::string_view pin);
std::string slotName(Slot slot);
// "contact", "contactless" or "none"; nothing for another name.
std::optional<Slot> slotNamed(std::string_view name);
constexpr const char kSlotNames[] = "应为 contact、contactless 或 none";

} // namespace sim
