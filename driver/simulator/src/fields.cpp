/*
 * Checks and splits the bar-separated texts of the card functions and converts amounts, times and
 * transaction numbers. A parser first checks the outer form, then splits at the bars, then checks
 * the fields, and the first failure ends it with a message. Texts closed by "$" go through a
 * shared step that strips the sign and guarantees a final bar, on which the splitting depends.
 * Amounts are held as whole cents, so no rounding enters the comparisons.
 */
#include "fields.h"

#include "bytes.h"

#include <cctype>
#include <charconv>
#include <set>

namespace sim {

namespace {

// Empty text is refused, so callers need no length test of their own. Comparing with '0' and '9'
// keeps the locale out of it.
bool isDigits(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The value of checked digits; an empty text is 0.
int number(std::string_view digits)
{
    // Callers pass at most eight digits, which fit an int; from_chars would leave 0 on overflow.
    int value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

// The part of a "...|$" text before its closing "$", or a message.
Parsed<std::string> body(std::string_view text, const std::string &what)
{
    if (text.empty())
        return {Error{what + "为空"}};
    // The first "$" must also be the last character, so a "$" inside the data is reported as extra
    // content.
    const std::size_t dollar = text.find('$');
    if (dollar == std::string_view::npos)
        return {Error{what + "缺少结束符$"}};
    if (dollar + 1 != text.size())
        return {Error{what + "的结束符$后有多余内容"}};
    const std::string_view inside = text.substr(0, dollar);
    if (inside.empty() || inside.back() != '|')
        return {Error{what + "格式错误: $前应为|"}};
    // The final bar stays in the result, so splitFields yields at least one field and callers may
    // read fields[0].
    return {std::string(inside)};
}

Parsed<std::string> fileDesignation(const std::string &field, const std::string &what)
{
    if (field.empty())
        return {Error{what + "缺少文件标识"}};
    for (char c : field)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return {Error{what + "的文件标识格式错误: " + printable(field)}};
    return {field};
}

} // namespace

// A field is added when its closing bar is met: "a||b|" gives "a", "" and "b". Text after the last
// bar is dropped without notice, so callers check the ending themselves.
std::vector<std::string> splitFields(std::string_view text)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '|') {
            fields.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return fields;
}

Parsed<CheckInfo> parseCheckInfo(std::string_view text)
{
    if (text.empty())
        return {Error{std::string("卡校验信息为空")}};
    const std::vector<std::string> fields = splitFields(text);
    // The count alone would accept "id|card|rest", whose tail splitFields drops; the test of the
    // last character refuses it.
    if (fields.size() != 2 || text.back() != '|' || fields[0].empty() || fields[1].empty())
        return {Error{std::string("卡校验信息格式错误,应为\"识别码|卡号|\"")}};
    return {CheckInfo{fields[0], fields[1]}};
}

// "AB12|0a|0b|$" gives file "AB12" with items "0A" and "0B", in the order given.
Parsed<FileAddress> parseFileAddress(std::string_view text)
{
    const Parsed<std::string> inside = body(text, "文件地址");
    if (!inside.ok())
        return {Error{inside.error()}};
    const std::vector<std::string> fields = splitFields(inside.value());
    const Parsed<std::string> file = fileDesignation(fields[0], "文件地址");
    if (!file.ok())
        return {Error{file.error()}};
    if (fields.size() == 1)
        return {Error{std::string("文件地址中没有数据项")}};
    // The first field is the file, so it does not count towards the limit.
    if (fields.size() - 1 > kMaxItems)
        return {Error{"文件地址的数据项过多(最多" + std::to_string(kMaxItems) + "项)"}};
    FileAddress address{file.value(), {}};
    std::set<std::string> seen;
    for (std::size_t i = 1; i < fields.size(); ++i) {
        std::string item = fields[i];
        if (item.empty())
            return {Error{std::string("文件地址中有空的数据项编号")}};
        if (item.size() != 2 || !isHex(item))
            return {Error{"数据项编号格式错误(应为两位十六进制): " + printable(item)}};
        // Upper case comes before the duplicate test, so that "0a" and "0A" count as the same
        // item.
        for (char &c : item)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (!seen.insert(item).second)
            return {Error{"数据项重复: " + item}};
        address.items.push_back(item);
    }
    return {address};
}

Parsed<WriteData> parseWriteData(std::string_view text)
{
    const Parsed<std::string> inside = body(text, "待写数据");
    if (!inside.ok())
        return {Error{inside.error()}};
    const std::vector<std::string> fields = splitFields(inside.value());
    const Parsed<std::string> file = fileDesignation(fields[0], "待写数据");
    if (!file.ok())
        return {Error{file.error()}};
    if (fields.size() == 1)
        return {Error{std::string("待写数据中没有数据")}};
    if (!utf8::isValid(inside.value()))
        return {Error{std::string("待写数据不是有效的UTF-8文本")}};
    // Values are kept as they stand, empty ones included: "AB12|x||$" carries "x" and "".
    return {WriteData{file.value(), std::vector<std::string>(fields.begin() + 1, fields.end())}};
}

// Digits are needed on both sides of a point: "5" and "5.0" pass, "5." and ".5" do not.
Parsed<std::int64_t> parseAmount(std::string_view text)
{
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    if (!text.empty() && text[0] == '-')
        return {Error{"金额不能为负数: " + printable(text)}};
    if (!isDigits(whole) || (point != std::string_view::npos && !isDigits(fraction)))
        return {Error{"金额格式错误: " + printable(text)}};
    if (fraction.size() > 2)
        return {Error{"金额最多两位小数: " + printable(text)}};
    // Leading zeros must not count towards the size limit. For "000" the search finds nothing, min
    // turns npos into the length, and the empty rest reads as 0.
    const std::string_view significant =
        whole.substr(std::min(whole.find_first_not_of('0'), whole.size()));
    // Seven digits allow 9999999.99 at most, which is kMaxAmountCents.
    if (significant.size() > 7)
        return {Error{"金额过大: " + printable(text)}};
    std::int64_t cents = static_cast<std::int64_t>(number(significant)) * 100;
    // One decimal means tenths: "12.5" is 1200 + 50 = 1250 cents, while "12.05" is 1200 + 5 =
    // 1205.
    if (!fraction.empty())
        cents += fraction.size() == 1 ? number(fraction) * 10 : number(fraction);
    return {cents};
}

std::string transactionNumber(std::uint32_t number)
{
    const std::string digits = std::to_string(number);
    // The size test keeps the unsigned subtraction from wrapping when there are more than eight
    // digits; 42 becomes "00000042".
    return std::string(digits.size() < 8 ? 8 - digits.size() : 0, '0') + digits;
}

std::optional<std::uint32_t> parseTransactionNumber(std::string_view text)
{
    if (text.size() != 8 || !isDigits(text))
        return std::nullopt;
    return static_cast<std::uint32_t>(number(text));
}

// Expects cents of 0 or more. For 1205 the remainder 5 needs its zero to give "12.05" rather than
// "12.5".
std::string formatAmount(std::int64_t cents)
{
    std::string fraction = std::to_string(cents % 100);
    if (fraction.size() < 2)
        fraction.insert(0, "0");
    return std::to_string(cents / 100) + "." + fraction;
}

bool isValidTime(std::string_view text)
{
    if (text.size() != 14 || !isDigits(text))
        return false;
    const int year = number(text.substr(0, 4));
    const int month = number(text.substr(4, 2));
    const int day = number(text.substr(6, 2));
    const int hour = number(text.substr(8, 2));
    const int minute = number(text.substr(10, 2));
    const int second = number(text.substr(12, 2));
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes the table below.
    if (year < 1900 || month < 1 || month > 12 || day < 1)
        return false;
    // Century years are leap only when divisible by 400: 2000 has a 29 February, 1900 has not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int monthDays = days[month - 1] + (month == 2 && leap ? 1 : 0);
    return day <= monthDays && hour < 24 && minute < 60 && second < 60;
}

// "10.00|25.50|20240131120000|" gives 1000 and 2550 cents and the time as text.
Parsed<DebitInfo> parseDebitInfo(std::string_view text)
{
    if (text.empty())
        return {Error{std::string("消费信息为空")}};
    const std::vector<std::string> fields = splitFields(text);
    if (fields.size() != 3 || text.back() != '|')
        return {Error{std::string("消费信息格式错误,应为\"金额|总金额|交易时间|\"")}};
    const Parsed<std::int64_t> amount = parseAmount(fields[0]);
    // The messages of parseAmount begin with the word for amount, so the prefix here completes the
    // name of the field at fault.
    if (!amount.ok())
        return {Error{"个交+统筹基金支付" + amount.error()}};
    const Parsed<std::int64_t> total = parseAmount(fields[1]);
    if (!total.ok())
        return {Error{"交易总" + total.error()}};
    if (total.value() == 0)
        return {Error{std::string("交易总金额必须大于0")}};
    if (amount.value() > total.value())
        return {Error{std::string("个交+统筹基金支付金额大于交易总金额")}};
    if (!isValidTime(fields[2]))
        return {Error{"交易时间格式错误,应为YYYYMMDDHHMMSS: " + printable(fields[2])}};
    return {DebitInfo{amount.value(), total.value(), fields[2]}};
}

} // namespace sim
