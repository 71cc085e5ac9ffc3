// Text built in a fixed buffer, as a signal handler may: no allocation, no
// locale, no stdio.  What does not fit is cut off.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace sscard::kit {

// Appends to memory that the caller owns. size must stay at or below capacity, or the space left
// would wrap around to a huge count. No terminating zero is written, so the text has to be read
// together with its size.
struct SafeText
{
    char *data;
    std::size_t capacity;
    std::size_t size = 0;

    void add(std::string_view text)
    {
        const std::size_t count = std::min(text.size(), capacity - size);
        std::memcpy(data + size, text.data(), count);
        size += count;
    }
    void add(char c) { add(std::string_view(&c, 1)); }
    void addNumber(long long number)
    {
        char digits[24];
        std::size_t count = 0;
        const bool negative = number < 0;
        // Negating as unsigned gives the right magnitude even for the smallest long long, whose
        // signed negation would overflow.
        unsigned long long value = negative ? 0ULL - static_cast<unsigned long long>(number)
                                            : static_cast<unsigned long long>(number);
        // Digits come out lowest first, -120 as "021-", and are reversed below; the do loop gives
        // 0 its one digit.
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        if (negative)
            digits[count++] = '-';
        std::reverse(digits, digits + count);
        add(std::string_view(digits, count));
    }
    void addNumberColumn(long long number, std::size_t width)
    {
        char buffer[24];
        SafeText digits{buffer, sizeof buffer};
        digits.addNumber(number);
        addRight(std::string_view(buffer, digits.size), width);
    }
    void addRight(std::string_view text, std::size_t width)
    {
        // A text as wide as the column or wider gets no padding, and it is not shortened to width.
        for (std::size_t i = text.size(); i < width; ++i)
            add(' ');
        add(text);
    }
    void addLeft(std::string_view text, std::size_t width)
    {
        add(text);
        for (std::size_t i = text.size(); i < width; ++i)
            add(' ');
    }
    std::string_view view() const { return {data, size}; }
};

} // namespace sscard::kit
