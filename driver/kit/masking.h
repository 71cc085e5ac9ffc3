// What a record or a report shows in place of what it must not show.  The
// tools that record a driver's calls mask here, and only here, so that one
// file says what of a card and its holder ever reaches a log.
#pragma once

#include "drivercontract.h"

#include <string>
#include <string_view>

namespace sscard::kit {

// A secret (a PIN, a PUK, a PIN-pad entry) keeps its length alone: one '*'
// a UTF-8 character.
std::string maskSecret(std::string_view secret);

// The cardholder's data (an answer of a card function, check information,
// data written to the card, the card data of an APDU response) in a form
// that keeps its shape but not its content: each '|' stays, each ASCII digit
// reads '9', each ASCII letter 'A', each other character '*' (one a UTF-8
// character, so a field keeps its length in characters), and each byte of
// an ill-formed UTF-8 sequence '?', so that a format fault still shows:
//   "320200|31570864X|Mirovel|" -> "999999|99999999A|AAAAAAA|"
std::string maskCardholderData(std::string_view text);

// Whether a parameter carries the cardholder's data: a card function's
// answer and every text it takes but the file address (the check
// information, the data to write, the data of the HSM steps, the debit),
// and the card's response to an APDU.  The reader's own texts, the ATR and
// the inputs of the reader functions do not.
bool holdsCardholderData(const contract::Function &function, const contract::Parameter &parameter);

} // namespace sscard::kit
