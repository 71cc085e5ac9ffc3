// One driver call as the spy and the simulator's trace record it, its
// values already made fit for a record; recordwriter.h writes its lines.
//
// Texts are quoted and cut at kTextLimit bytes with "…(N bytes)"; bytes that
// are not printable UTF-8 appear as \xNN; secrets appear as one '*' a
// character; byte answers and APDUs as hexadecimal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sscard::kit {

inline constexpr std::size_t kTextLimit = 200;

// A recorded value: a number, or a text already made printable (and cut).
struct Value
{
    enum class Type { Number, Text, Raw };
    Type type = Type::Raw;
    std::string text;

    static Value number(long long number);
    // A text as received; quotable() of it is recorded.
    static Value quoted(std::string_view text);
    // A secret text, as maskSecret() shows it.
    static Value masked(std::string_view text);
    // Hexadecimal bytes, cut at kTextLimit bytes.
    static Value hex(const unsigned char *bytes, std::size_t count);
    // An APDU: its data shown only when commandDataMayBeShown() says so,
    // else "<header> +N bytes hidden".
    static Value command(const unsigned char *bytes, std::size_t count);
    // Written as it stands, e.g. "null".
    static Value raw(std::string text);
};

struct Argument
{
    std::string_view name;
    Value value;
};

struct Record
{
    std::chrono::system_clock::time_point time;
    long thread = 0;
    std::string_view function;
    std::vector<Argument> arguments;
    int status = 0;
    std::optional<Value> answer;           // what the call answered, if recorded
    std::optional<long long> microseconds; // how long the call took, if measured
    std::vector<std::string> notes;        // what the call did wrong
};

// The text as it stands between quotes in a record: cut at limit bytes (at a
// UTF-8 boundary) with "…(N bytes)" appended when cut, '"' and '\\' escaped
// with a backslash, every other byte that is no printable UTF-8 as \xNN.
std::string quotable(std::string_view text, std::size_t limit = kTextLimit);

// Local time to the millisecond: 2026-12-18 12:34:56.789
std::string timeStamp(std::chrono::system_clock::time_point time);
// The same, appended to out.
void appendTimeStamp(std::string &out, std::chrono::system_clock::time_point time);

} // namespace sscard::kit
