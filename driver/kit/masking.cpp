#include "masking.h"

#include "utf8.h"

namespace sscard::kit {

std::string maskSecret(std::string_view secret)
{
    return std::string(utf8::characterCount(secret), '*');
}

} // namespace sscard::kit
