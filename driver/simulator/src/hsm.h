// The encryption machine: turns what a card step answered into what the next
// card step needs.  It keeps no state between calls; its keys are its own
// copy, which a card image may make differ from the card's.
#pragma once

#include "card.h"
#include "status.h"

#include <string>
#include <string_view>

namespace sim {

class Hsm
{
public:
    Hsm(Algorithm algorithm, Keys keys, std::string resetPin, std::string puk);

    // "challenge" -> "internal code + its challenge|external code + card challenge|"
    Reply basicInfoAuth(std::string_view hsm1Data) const;
    // "challenge" -> 32 hexadecimal digits: authentication code + challenge
    Reply readCardAuth(std::string_view hsm1Result) const;
    Reply writeCardAuth(std::string_view hsm1Result) const;
    // "challenge|number|amount|total|time|" -> MAC + challenge
    Reply debitMac(std::string_view hsm1Result) const;
    // "challenge" -> PUK authentication code + challenge
    Reply pukAuth(std::string_view hsm1Data) const;
    // "second challenge" -> header + encrypted PIN block + MAC
    Reply reloadCommand(std::string_view hsm2Data) const;
    // "second challenge" -> header + MAC
    Reply unblockCommand(std::string_view hsm2Data) const;

private:
    Reply challengeAuth(std::string_view input, const Bytes &key) const;

    Algorithm algorithm_;
    Keys keys_;
    std::string resetPin_;
    std::string puk_;
};

// The card step 1 answer of the debit chain, which the encryption machine reads.
std::string debitHsm1Text(const Bytes &challenge, std::uint32_t number, const DebitInfo &debit);

} // namespace sim
