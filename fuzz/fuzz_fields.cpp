// The text parsers that every card function runs its inputs through, and the
// byte and UTF-8 helpers beside them, on any text.  What a parser accepts
// holds what it promises; the helpers' answers are what their names say.
#include "fencedtext.h"
#include "fuzzsupport.h"

#include "bytes.h"
#include "fields.h"
#include "protocol.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace {

// Puts one fuzz input through the text parsers and the byte helpers and stops the run at the first
// property that does not hold. LLVMFuzzerTestOneInput splits the input into a cut length and a
// text, then hands the text to checkFieldParsers and after it to checkByteHelpers. A parser may
// refuse any text, so its properties are asked only of an accepted value. A broken property goes
// through fuzz::require, which prints the message and aborts. The two check functions share no
// state, so their order does not matter.
bool isControl(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

void checkFieldParsers(std::string_view text)
{
    const std::vector<std::string> fields = sim::splitFields(text);
    // Text after the last bar is no field: "a|b|" and "a|b|c" must both give 2, and a text without
    // a bar gives 0.
    fuzz::require(fields.size() ==
                      static_cast<std::size_t>(std::count(text.begin(), text.end(), '|')),
                  "one field per bar");

    const auto check = sim::parseCheckInfo(text);
    // Joining the two fields again must give the whole input, so "A|B|" may be accepted, but
    // "A|B|C" may not, as the rebuilt text would lack the C.
    if (check.ok())
        fuzz::require(check.value().identificationCode + "|" + check.value().cardNumber + "|" ==
                          text,
                      "check information is the two fields as given");

    const auto address = sim::parseFileAddress(text);
    if (address.ok()) {
        const auto &items = address.value().items;
        fuzz::require(!items.empty() && items.size() <= sim::kMaxItems, "1 to 64 items");
        std::set<std::string> seen;
        for (const std::string &item : items) {
            fuzz::require(item.size() == 2 && sim::isHex(item), "items are two hex digits");
            fuzz::require(std::none_of(item.begin(), item.end(), ::islower), "items upper case");
            // insert answers false in second when the set already holds the item, so an address
            // that names 08 twice must have been refused.
            fuzz::require(seen.insert(item).second, "items without repeats");
        }
    }

    const auto written = sim::parseWriteData(text);
    if (written.ok()) {
        fuzz::require(!written.value().values.empty(), "data has values");
        for (const std::string &value : written.value().values) {
            fuzz::require(value.find_first_of("|$") == std::string::npos, "values without | or $");
            fuzz::require(sim::utf8::isValid(value), "values are UTF-8");
        }
    }

    const auto debit = sim::parseDebitInfo(text);
    if (debit.ok()) {
        const sim::DebitInfo &info = debit.value();
        // A total of 0 must be refused while an amount of 0 is allowed: total 1 with amount 0 or 1
        // holds, total 1 with amount 2 does not.
        fuzz::require(info.totalCents > 0 && info.totalCents <= sim::kMaxAmountCents,
                      "a total above 0 and within the maximum");
        fuzz::require(info.amountCents >= 0 && info.amountCents <= info.totalCents,
                      "an amount from 0 to the total");
        fuzz::require(sim::isValidTime(info.time), "a debit time is a valid time");
    }

    const auto amount = sim::parseAmount(text);
    if (amount.ok()) {
        fuzz::require(amount.value() >= 0 && amount.value() <= sim::kMaxAmountCents,
                      "an amount within range");
        // The values are compared and not the texts, since the formatted text may be written
        // differently from the input.
        const auto again = sim::parseAmount(sim::formatAmount(amount.value()));
        fuzz::require(again.ok() && again.value() == amount.value(),
                      "a formatted amount reads back");
    }
}

void checkByteHelpers(std::string_view text, std::size_t cut)
{
    const auto bytes = sim::fromHex(text);
    if (bytes) {
        // The digits are compared in upper case, so that "3b6e" counts as read back when toHex
        // gives "3B6E".
        std::string upper(text);
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        fuzz::require(sim::toHex(*bytes) == upper, "hexadecimal reads back");
    }

    const std::string shown = sim::printable(text);
    fuzz::require(sim::utf8::isValid(shown), "printable text is UTF-8");
    fuzz::require(std::none_of(shown.begin(), shown.end(),
                               [](char c) { return isControl(static_cast<unsigned char>(c)); }),
                  "printable text has no control characters");

    const std::string_view truncated = sim::utf8::prefix(text, cut);
    fuzz::require(truncated.size() <= cut && text.substr(0, truncated.size()) == truncated,
                  "a truncated text is a prefix within the limit");
    const bool valid = sim::utf8::isValid(text);
    if (valid)
        fuzz::require(sim::utf8::isValid(truncated), "truncating UTF-8 keeps it UTF-8");

    // A buffer of 0 bytes has no room for even a terminating zero, so copying is tried from a cut
    // of 1 up.
    if (cut > 0) {
        const fuzz::FencedBuffer buffer(cut);
        sim::copyText(text, buffer.text(), buffer.size());
        const std::string copied = fuzz::writtenText(buffer);
        fuzz::require(text.substr(0, copied.size()) == copied, "a copied text is a prefix");
        if (valid)
            fuzz::require(sim::utf8::isValid(copied), "a copied text stays UTF-8");
    }

    const sim::Bytes block(text.begin(), text.end());
    if (const auto pin = sim::protocol::parsePinBlock(block))
        fuzz::require(pin->size() >= 4 && pin->size() <= 12 &&
                          std::all_of(pin->begin(), pin->end(), ::isdigit),
                      "a PIN block holds 4 to 12 digits");
    // Random bytes rarely form a PIN block, so the digits in the text make a PIN for the round
    // trip: "a1b2c3d4" gives 1234. Digits after the twelfth are dropped, and fewer than 4 skip the
    // step.
    std::string digits;
    for (const char c : text)
        if (std::isdigit(static_cast<unsigned char>(c)) && digits.size() < 12)
            digits.push_back(c);
    if (digits.size() >= 4) {
        for (const std::size_t size : {8, 16}) {
            const auto decoded =
                sim::protocol::parsePinBlock(sim::protocol::pinBlock(digits, size));
            fuzz::require(decoded && *decoded == digits, "a PIN block reads back");
        }
    }
}

} // namespace

// The first byte is the length to cut at, the rest is the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Without this return data[0] would be read from an empty input and size - 1 would wrap to the
    // largest size_t.
    if (size == 0)
        return 0;
    const std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
    checkFieldParsers(text);
    checkByteHelpers(text, data[0]);
    return 0;
}
