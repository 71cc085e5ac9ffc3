#include "callrecord.h"

#include "drivercontract.h"
#include "masking.h"
#include "utf8.h"

#include <cstdio>
#include <ctime>

namespace sscard::kit {

namespace {

// The APDU header and the length byte that precedes the data.
constexpr std::size_t kCommandHeader = 5;

// Written here rather than taken from libcrypto, which the spy would
// otherwise bring into every program it is put in front of.
std::string hexText(const unsigned char *bytes, std::size_t count)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

std::string cutMark(std::size_t total)
{
    return "…(" + std::to_string(total) + " bytes)";
}

} // namespace

Value Value::number(long long number)
{
    return {Type::Number, std::to_string(number)};
}

Value Value::quoted(std::string_view text)
{
    return {Type::Text, quotable(text)};
}

Value Value::masked(std::string_view text)
{
    return {Type::Text, maskSecret(text)};
}

Value Value::hex(const unsigned char *bytes, std::size_t count)
{
    if (count <= kTextLimit)
        return {Type::Raw, hexText(bytes, count)};
    return {Type::Raw, hexText(bytes, kTextLimit) + cutMark(count)};
}

Value Value::command(const unsigned char *bytes, std::size_t count)
{
    if (count <= kCommandHeader || contract::commandDataMayBeShown(bytes[1]))
        return hex(bytes, count);
    return {Type::Raw, hexText(bytes, kCommandHeader) + " +" +
                           std::to_string(count - kCommandHeader) + " bytes hidden"};
}

Value Value::raw(std::string text)
{
    return {Type::Raw, std::move(text)};
}

void appendTimeStamp(std::string &out, std::chrono::system_clock::time_point time)
{
    // The local date and time change once a second; a busy caller formats
    // only the milliseconds at every line.
    thread_local std::time_t cachedSecond = 0;
    thread_local std::string cachedText;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    if (seconds != cachedSecond || cachedText.empty()) {
        std::tm local{};
        localtime_r(&seconds, &local);
        char stamp[32];
        cachedText.assign(stamp, std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local));
        cachedSecond = seconds;
    }
    const int millis = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() %
        1000);
    const char fraction[4] = {'.', char('0' + millis / 100), char('0' + millis / 10 % 10),
                              char('0' + millis % 10)};
    out += cachedText;
    out.append(fraction, sizeof fraction);
}

std::string timeStamp(std::chrono::system_clock::time_point time)
{
    std::string text;
    appendTimeStamp(text, time);
    return text;
}

std::string quotable(std::string_view text, std::size_t limit)
{
    const std::string_view shown = utf8::prefix(text, limit);
    std::string result;
    result.reserve(shown.size());
    for (std::size_t i = 0; i < shown.size();) {
        const unsigned char byte = static_cast<unsigned char>(shown[i]);
        const std::size_t length = utf8::sequenceLength(shown, i);
        if (length > 1) {
            result.append(shown.substr(i, length));
            i += length;
            continue;
        }
        if (length == 1 && byte >= 0x20 && byte != 0x7F && byte != '"' && byte != '\\') {
            result += static_cast<char>(byte);
        } else if (byte == '"' || byte == '\\') {
            result += '\\';
            result += static_cast<char>(byte);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            result += escaped;
        }
        ++i;
    }
    if (shown.size() < text.size())
        result += cutMark(text.size());
    return result;
}

} // namespace sscard::kit
