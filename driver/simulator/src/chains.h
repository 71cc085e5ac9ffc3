// The card's side of the step-by-step operations.  Each chain keeps what its
// step 1 issued (the challenge, and what the operation is to do) and refuses
// a later step that does not answer that challenge with the right key.
#pragma once

#include "card.h"
#include "fields.h"
#include "status.h"

#include <array>
#include <deque>
#include <string_view>

namespace sim {

enum class Chain { BasicInfo, ReadCard, WriteCard, Debit, ReloadPin, UnblockPin };

class CardChains
{
public:
    Reply basicInfoStep1(Card &card);
    Reply basicInfoStep2(Card &card, std::string_view authentication);

    Reply readCardStep1(Card &card, std::string_view checkInfo, std::string_view fileAddress);
    Reply readCardStep2(Card &card, std::string_view authentication);

    Reply writeCardStep1(Card &card, std::string_view checkInfo, std::string_view fileAddress);
    Reply writeCardStep2(Card &card, std::string_view authentication, std::string_view data);

    Reply debitStep1(Card &card, std::string_view checkInfo, std::string_view debitInfo);
    Reply debitStep2(Card &card, std::string_view mac);

    Reply reloadPinStep1(Card &card, std::string_view checkInfo);
    Reply reloadPinStep2(Card &card, std::string_view authentication);
    Reply reloadPinStep3(Card &card, std::string_view command);

    Reply unblockPinStep1(Card &card, std::string_view checkInfo);
    Reply unblockPinStep2(Card &card, std::string_view authentication);
    Reply unblockPinStep3(Card &card, std::string_view command);

    // A card that is taken out or powered off forgets every challenge.
    void reset();

private:
    struct Session
    {
        int awaiting = 0; // the card step that may come next; 0 when none
        Bytes challenge;
        FileAddress address;
        DebitInfo debit;
        std::uint32_t number = 0;
        std::deque<Bytes> spent; // challenges of earlier runs
    };

    Session &session(Chain chain);
    Bytes issue(Chain chain, int awaiting);
    void end(Chain chain);
    // Checks that step comes next and that challenge is the one issued; the
    // challenge is used up either way, as a card's is.
    Reply answerChallenge(Chain chain, int step, const Bytes &challenge);
    Reply stepOrder(Chain chain, int step);
    bool spent(Chain chain, const Bytes &challenge);
    // The PIN reload and unblock chains are alike up to their step 3.
    Reply pinStep1(Chain chain, Card &card, std::string_view checkInfo);
    Reply pinStep2(Chain chain, Card &card, std::string_view authentication);
    // Card step 1 of the read and the write: the card checks who it is
    // talking to and the items named, then issues the challenge.
    Reply fileStep1(Chain chain, Card &card, std::string_view checkInfo,
                    std::string_view fileAddress);

    std::array<Session, 6> sessions_;
};

} // namespace sim
