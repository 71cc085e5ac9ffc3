// A card taken out of the reader in the middle of the work: the call it cut
// fails, nothing is answered from a card that is not there, and once the
// card is back the driver reads it as before.  A person moves the card when
// the checker says so on standard error; the simulator's fault rules can
// move it instead (check/examples/card-taken-out.json).
#include "checkwork.h"

#include "callrecord.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace sscard::check::work {

using contract::Id;

namespace {

using Clock = std::chrono::steady_clock;

// Short beside a read of a real card, so that the card leaves in the middle
// of one.
constexpr std::chrono::milliseconds kReadInterval{10};
// Between two looks at whether the card is gone or back.
constexpr std::chrono::milliseconds kLookInterval{250};
// A card on its way out may still touch the contacts when the first read
// fails.
constexpr std::chrono::milliseconds kLeaveTime{500};

std::string waitText()
{
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kCardMoveWait).count()) +
           " s";
}

void tellPerson(const std::string &what)
{
    std::fprintf(stderr, "sscard-check: %s (up to %s)\n", what.c_str(), waitText().c_str());
    std::fflush(stderr);
}

// "take the card out of the reader now: " and what the checker does meanwhile.
void askToTakeOut(const std::string &meanwhile)
{
    tellPerson("take the card out of the reader now: " + meanwhile);
}

Answer readCard(Context &context, const std::string &checkInfo)
{
    return context.driver.call<Id::iReadCard>(context.options.cardType, kRkKey, checkInfo.c_str(),
                                              kFileAddress);
}

Answer readBasicInformation(Context &context)
{
    return context.driver.call<Id::iReadCardBas>(context.options.cardType);
}

// Looks at the card with iReadCardBas until it answers as wanted (success:
// the card is back; failure: it is gone); the last answer.  Fails the check
// when the person's time runs out first.
Answer waitForCard(Context &context, bool present)
{
    const Clock::time_point until = Clock::now() + kCardMoveWait;
    int looks = 0;
    for (;;) {
        const Answer look = readBasicInformation(context);
        ++looks;
        if (look.succeeded == present)
            return look;
        if (Clock::now() >= until) {
            const std::string looked = " at the last of " + std::to_string(looks) + " looks";
            if (present)
                context.fail("the card was not back within " + waitText() +
                                 " of the prompt to put it back: iReadCardBas still answered " +
                                 look.describe() + looked +
                                 " (the card was not put back, or the driver does not read it "
                                 "again)",
                             kind::kWrongStatus, Id::iReadCardBas);
            context.fail("the card was not gone within " + waitText() +
                             " of the prompt to take it out: iReadCardBas still answered "
                             "success" +
                             looked +
                             " (the card was not taken out, or the driver answers "
                             "without it)",
                         kind::kWrongStatus, Id::iReadCardBas);
        }
        std::this_thread::sleep_for(kLookInterval);
    }
}

Answer waitForCardBack(Context &context)
{
    tellPerson("put the card back into the reader now");
    return waitForCard(context, true);
}

void readWithCardTakenOut(Context &context)
{
    const std::string checkInfo = context.checkInformation();
    const std::string basic = context.basicInformation();
    const Answer reference =
        context.must(readCard(context, checkInfo), std::string("iReadCard of ") + kFileAddress);

    askToTakeOut("it is read until it is gone");
    const Clock::time_point until = Clock::now() + kCardMoveWait;
    int asBefore = 0;
    Answer cut;
    for (;;) {
        cut = readCard(context, checkInfo);
        if (!cut.succeeded)
            break;
        if (cut.text != reference.text)
            context.fail("while the card was being taken out, iReadCard answered success with " +
                             cut.describe() + " after " + std::to_string(asBefore) +
                             " reads as before (" + cardData(reference) + ")",
                         kind::kWrongAnswer, Id::iReadCard);
        ++asBefore;
        if (Clock::now() >= until)
            context.fail("no read failed within " + waitText() +
                             " of the prompt to take the card out: " + std::to_string(asBefore) +
                             " reads answered as before (the card was not taken out, or the "
                             "driver answers without it)",
                         kind::kWrongStatus, Id::iReadCard);
        std::this_thread::sleep_for(kReadInterval);
    }
    // A driver that keeps what it last read may answer it with no card.
    std::this_thread::sleep_for(kLeaveTime);
    const Answer absent = readBasicInformation(context);
    if (absent.succeeded)
        context.fail("with the card out (iReadCard answered " + cut.describe() +
                         "), iReadCardBas answered success: " + absent.describe(),
                     kind::kWrongStatus, Id::iReadCardBas);

    waitForCardBack(context);
    const Answer again =
        context.must(readCard(context, checkInfo), "iReadCard after the card came back");
    if (again.text != reference.text)
        context.fail("after the card came back, iReadCard answered " + again.describe() +
                         ", before it was taken out " + cardData(reference),
                     kind::kWrongAnswer, Id::iReadCard);
    const Answer basicAgain =
        context.must(readBasicInformation(context), "iReadCardBas after the card came back");
    if (basicAgain.text != basic)
        context.fail("after the card came back, iReadCardBas answered " + basicAgain.describe() +
                         ", before it was taken out \"" + kit::quotable(cardholder(basic)) + "\"",
                     kind::kWrongAnswer, Id::iReadCardBas);
    context.pass(std::to_string(asBefore) + " reads as before, then iReadCard answered " +
                 cut.describe() + " and iReadCardBas " + absent.describe() +
                 " with the card out; back in, both answered as before");
}

// The card leaves between the card's two steps of a debit, while the
// encryption machine works: the last step fails, the records keep no trace
// of the debit, and the next debit is recorded.
void debitWithCardTakenOut(Context &context)
{
    const std::string checkInfo = context.checkInformation();
    const std::string before = debitRecords(context);
    const std::string information = debitInformation();
    const Answer hsm = debitChainToStep2(context, checkInfo, information);

    askToTakeOut("a debit waits for its last step");
    const Answer gone = waitForCard(context, false);
    const Answer step2 = context.driver.call<Id::iDoDebit_HSM_Step2>(hsm.text.c_str());
    if (step2.succeeded)
        context.fail("with the card out (iReadCardBas answered " + gone.describe() +
                         "), iDoDebit_HSM_Step2 answered success: " + step2.describe(),
                     kind::kWrongStatus, Id::iDoDebit_HSM_Step2);

    waitForCardBack(context);
    const std::string after = debitRecords(context);
    if (after != before)
        context.fail("the debit the card left in the middle of changed the records: before \"" +
                         kit::quotable(cardholder(before)) + "\", after \"" +
                         kit::quotable(cardholder(after)) + "\"",
                     kind::kWrongAnswer, Id::iReadDebitRecord);
    const std::string nextInformation = debitInformation();
    const Answer next =
        context.must(context.driver.call<Id::iDoDebit>(context.options.cardType, checkInfo.c_str(),
                                                       nextInformation.c_str()),
                     "iDoDebit after the card came back");
    verifyDebitRecorded(context, after, next);
    context.pass("with the card out iDoDebit_HSM_Step2 answered " + step2.describe() +
                 "; back in, the records were as before and the next debit was recorded: " +
                 next.describe());
}

} // namespace

std::vector<Check> removalChecks()
{
    // Between two looks the check makes no driver call, which the time
    // limit must allow for.
    const std::chrono::milliseconds betweenLooks = 4 * kLookInterval;
    return {
        {.group = "removal",
         .name = "card taken out during a read",
         .dependsOn = {"direct/read card"},
         .work = readWithCardTakenOut,
         .minimumLimit = betweenLooks,
         .needs = Permission::CardMoves},
        {.group = "removal",
         .name = "card taken out during a debit",
         .dependsOn = {"changes/debit chain"},
         .work = debitWithCardTakenOut,
         .minimumLimit = betweenLooks,
         .needs = Permission::CardMovesAndChanges},
    };
}

} // namespace sscard::check::work
