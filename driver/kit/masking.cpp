/*
 * Replaces the characters of a text by placeholders and tells from a contract row which parameters
 * hold cardholder data. Both masks step through the text by the UTF-8 rules of utf8.h, so
 * ill-formed input is masked as well and not refused.
 */
#include "masking.h"

#include "utf8.h"

namespace sscard::kit {

std::string maskSecret(std::string_view secret)
{
    return std::string(utf8::characterCount(secret), '*');
}

std::string maskCardholderData(std::string_view text)
{
    std::string masked;
    // An upper bound: a sequence of one to four bytes becomes one character, so the result never
    // outgrows the input.
    masked.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[pos]);
        const std::size_t length = utf8::sequenceLength(text, pos);
        if (length == 0)
            masked += '?';
        else if (byte == '|')
            masked += '|';
        else if (byte >= '0' && byte <= '9')
            masked += '9';
        else if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z'))
            masked += 'A';
        else
            masked += '*';
        pos += length == 0 ? 1 : length;
    }
    return masked;
}

bool holdsCardholderData(const contract::Function &function, const contract::Parameter &parameter)
{
    using contract::Kind;
    // A SecretTextOut answer yields false here, as it is a kind of its own.
    if (function.isCardFunction())
        return parameter.kind == Kind::TextOut ||
               (parameter.kind == Kind::Text && parameter.name != "fileAddress");
    return function.id == contract::Id::ICC_Reader_Application && parameter.kind == Kind::BytesOut;
}

} // namespace sscard::kit
