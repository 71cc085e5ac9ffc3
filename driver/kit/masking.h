// What a record or a report shows in place of what it must not show.  The
// tools that record a driver's calls mask here, and only here, so that one
// file says what of a card and its holder ever reaches a log.
#pragma once

#include <string>
#include <string_view>

namespace sscard::kit {

// A secret (a PIN, a PUK, a PIN-pad entry) keeps its length alone: one '*'
// a UTF-8 character.
std::string maskSecret(std::string_view secret);

} // namespace sscard::kit
