// Parsers of the bar-separated texts that the card functions take: the card
// check information, the file address, the data to write and the debit
// information.  Each answers the parsed value or a message for the operator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sim {

struct Error
{
    std::string message;
};

template <typename T> struct Parsed
{
    std::variant<T, Error> result;

    bool ok() const { return result.index() == 0; }
    const T &value() const { return std::get<0>(result); }
    const std::string &error() const { return std::get<1>(result).message; }
};

struct CheckInfo
{
    std::string identificationCode;
    std::string cardNumber;
};

struct FileAddress
{
    std::string file;
    std::vector<std::string> items; // two upper-case hexadecimal digits each
};

struct WriteData
{
    std::string file;
    std::vector<std::string> values;
};

struct DebitInfo
{
    std::int64_t amountCents = 0; // 个交+统筹基金支付金额
    std::int64_t totalCents = 0;  // 本次交易总金额
    std::string time;             // YYYYMMDDHHMMSS
};

// Splits "a|b|c|" into its fields; the text must end with a bar.
std::vector<std::string> splitFields(std::string_view text);

Parsed<CheckInfo> parseCheckInfo(std::string_view text);
Parsed<FileAddress> parseFileAddress(std::string_view text);
Parsed<WriteData> parseWriteData(std::string_view text);
// The amount may be 0 (all paid from the personal account) but not above the
// total; the total must be above 0; both have at most two decimals.
Parsed<DebitInfo> parseDebitInfo(std::string_view text);

Parsed<std::int64_t> parseAmount(std::string_view text);
std::string formatAmount(std::int64_t cents);
// Transaction numbers are 8 digits, zero-padded.
std::string transactionNumber(std::uint32_t number);
std::optional<std::uint32_t> parseTransactionNumber(std::string_view text);
bool isValidTime(std::string_view text);

constexpr std::int64_t kMaxAmountCents = 999999999; // 9999999.99
constexpr std::size_t kMaxItems = 64;

} // namespace sim
