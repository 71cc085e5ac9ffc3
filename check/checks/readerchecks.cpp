// The same read twice, and the reader's functions on an open handle.
#include "checkwork.h"

#include "callrecord.h"

#include <optional>
#include <vector>

namespace sscard::check::work {

using contract::Id;

namespace {

// Words for a seat's state as ICC_Reader_GetStatus answers it, for the verdict texts only. Whether
// a state counts as a valid answer is decided by the callers, from succeeded or from the number
// itself, so a new case here changes no verdict.
std::string slotStateText(int state)
{
    switch (state) {
    case 0:
        return "powered";
    case -1:
        return "wrong card type";
    case -2:
        return "no card";
    case -3:
        return "card not powered";
    case -4:
        return "card does not answer";
    // Takes in positive numbers as well as those below -4; the callers print the number beside the
    // word, so the two stay distinguishable.
    default:
        return "failure";
    }
}

// Makes one call twice with the same inputs and passes when both answers agree. The inputs are
// evaluated once, by the caller, so a handle passed in is the same open handle for both calls.
// Each call has to succeed on its own first, as must ends the check otherwise.
template <Id I, typename... Inputs> void sameTwice(Context &context, Inputs... inputs)
{
    const std::string name(contract::function(I).name);
    const Answer first = context.must(context.driver.call<I>(inputs...), name);
    const Answer second = context.must(context.driver.call<I>(inputs...), name);
    // Only the text and the version length are compared; a differing status alone does not fail
    // the check. The failure shows both answers in full, while the pass shows a card function's
    // answer only through cardData.
    if (first.text != second.text || first.versionLength != second.versionLength)
        context.fail("first " + first.describe() + ", then " + second.describe());
    context.pass("the same both times: " +
                 (contract::function(I).isCardFunction() ? cardData(first) : first.describe()));
}

// Takes an answer already made and finds the function's name in it, so one helper serves calls of
// differing arguments. Success with an empty text fails here, as must is asked only whether the
// call succeeded.
void nonEmptyText(Context &context, const Answer &answer)
{
    const std::string name(contract::function(answer.function).name);
    context.must(answer, name);
    if (answer.text.empty())
        context.fail(name + " answered success with an empty text");
    context.pass("\"" + kit::quotable(answer.text) + "\"");
}

// The length an ATR's own format bytes give it (ISO/IEC 7816-3): TS and T0,
// the interface bytes each TDi announces, T0's count of historical bytes,
// and the check byte TCK unless T=0 is the only protocol indicated. nullopt
// when the bytes end before the interface bytes do.
std::optional<std::size_t> atrLengthFromFormat(const std::vector<unsigned char> &atr)
{
    // T0 is read below without a further look at the size, so TS and T0 must both be there.
    if (atr.size() < 2)
        return std::nullopt;
    // Index of the byte whose high four bits announce the next interface bytes. Example: 3B 90 11
    // 00 has T0 = 90, which announces TA1 and TD1, so position goes from 1 to 3. TD1 = 00
    // announces nothing more, and the length is 3 + 1 + 0 + 0 = 4. With TD1 = 01 the protocol is
    // T=1, a TCK follows, and the length is 5.
    std::size_t position = 1; // T0, then each TDi
    bool onlyT0 = true;
    for (;;) {
        const unsigned char indicator = atr[position];
        const bool hasTd = (indicator & 0x80) != 0;
        // Counts one byte for each of the bits for TA, TB, TC and TD. TD comes last of the four,
        // so when it is announced, next ends up exactly on it.
        std::size_t next = position;
        for (const unsigned char bit : {0x10, 0x20, 0x40, 0x80})
            next += (indicator & bit) != 0 ? 1 : 0;
        if (!hasTd) {
            position = next;
            break;
        }
        // Guards the read of TDi. Bytes missing after the last TDi do not end here: they give a
        // length greater than the size, as 3B 12 gives 5 for its 2 bytes, and the caller's
        // comparison catches that.
        if (next >= atr.size())
            return std::nullopt;
        // The low four bits of TDi name a protocol; a single one other than T=0 is enough for a
        // TCK to be due.
        if ((atr[next] & 0x0F) != 0)
            onlyT0 = false;
        // Moves forward by at least the TD byte itself, so the loop ends within the ATR's length.
        position = next;
    }
    // position is the index of the last interface byte, or of T0 when there are none; adding 1
    // makes it a count. The low four bits of T0 are the number of historical bytes.
    return position + 1 + (atr[1] & 0x0F) + (onlyT0 ? 0 : 1);
}

// The seat goes along with its ATR so that later calls on the handle address the seat that was
// powered on.
struct PoweredSeat
{
    std::uint8_t seat;
    Answer atr;
};

// Powers the card's seat on and checks the ATR.
PoweredSeat powerOnChecked(Context &context, std::int64_t handle)
{
    const std::uint8_t seat = context.cardSeat(handle);
    const Answer atr = context.driver.call<Id::ICC_Reader_PowerOn>(handle, seat);
    const std::string asked = "ICC_Reader_PowerOn(seat " + std::to_string(seat) + ")";
    context.must(atr, asked);
    // The two values of TS: 3B for direct convention, 3F for inverse.
    if (atr.bytes[0] != 0x3B && atr.bytes[0] != 0x3F)
        context.fail(asked +
                     " answered an ATR that starts with neither 3B nor 3F: " + hex(atr.bytes));
    const std::optional<std::size_t> formatLength = atrLengthFromFormat(atr.bytes);
    // An empty optional is unequal to every size, so an ATR that ends before an announced TDi
    // fails here too, with "more" in place of a length.
    if (formatLength != atr.bytes.size())
        context.fail(asked + " answered an ATR of " + std::to_string(atr.bytes.size()) +
                     " bytes whose format bytes give " +
                     (formatLength ? std::to_string(*formatLength) : "more") + ": " +
                     hex(atr.bytes));
    return {seat, atr};
}

void basicInformationTwice(Context &context)
{
    sameTwice<Id::iReadCardBas>(context, context.options.cardType);
}

void versionTwice(Context &context)
{
    // The handle is not closed afterwards; the check runs in a child process of its own, so no
    // later check inherits it.
    sameTwice<Id::ICC_Reader_Version>(context, context.openReader());
}

void deviceIdentifierTwice(Context &context)
{
    sameTwice<Id::ICC_Reader_GetDevID>(context, context.openReader());
}

void openAuto(Context &context)
{
    // Calls the driver directly instead of through openReader, since the opening itself is what is
    // judged. On success the status is the handle.
    const Answer open = context.driver.call<Id::ICC_Reader_Open>("AUTO");
    if (!open.succeeded)
        context.fail("ICC_Reader_Open(\"AUTO\") answered " + open.describe());
    context.pass("handle " + std::to_string(open.status) + ", device \"" +
                 kit::quotable(open.text) + "\"");
}

void libraryInformation(Context &context)
{
    nonEmptyText(context, context.driver.call<Id::ICC_Reader_Libinfo>());
}

void version(Context &context)
{
    const Answer version = context.driver.call<Id::ICC_Reader_Version>(context.openReader());
    context.must(version, "ICC_Reader_Version");
    // Stricter than must, which lets an answer that breaks the contract be used: here one problem
    // is enough to fail the check.
    if (!version.problems.empty())
        context.fail("ICC_Reader_Version: " + joined(version.problems));
    nonEmptyText(context, version);
}

void deviceIdentifier(Context &context)
{
    nonEmptyText(context, context.driver.call<Id::ICC_Reader_GetDevID>(context.openReader()));
}

void seatStatus(Context &context)
{
    const std::int64_t handle = context.openReader();
    std::string states;
    std::string wrong;
    // No answer goes through must, so a bad seat does not keep the rest from being asked. The
    // verdict then lists them together, for example "1: 0 powered, 2: -2 no card".
    for (const std::uint8_t seat : kAllSeats) {
        const Answer state = context.driver.call<Id::ICC_Reader_GetStatus>(handle, seat);
        const std::string line = std::to_string(seat) + ": " + std::to_string(state.status) + " " +
                                 slotStateText(state.status);
        states += (states.empty() ? "" : ", ") + line;
        if (!state.succeeded)
            wrong += (wrong.empty() ? "" : ", ") + line;
    }
    if (!wrong.empty())
        context.fail("no slot state for seat " + wrong);
    context.pass(states);
}

void powerOn(Context &context)
{
    const PoweredSeat powered = powerOnChecked(context, context.openReader());
    context.pass("seat " + std::to_string(powered.seat) + ", ATR " + powered.atr.describe());
}

void selectMasterFile(Context &context)
{
    const std::int64_t handle = context.openReader();
    // The card has to be powered before it can take an APDU, and the SELECT must go to that same
    // seat.
    const std::uint8_t seat = powerOnChecked(context, handle).seat;
    const Answer response = context.driver.call<Id::ICC_Reader_Application>(
        handle, seat, static_cast<std::int64_t>(sizeof kSelectMasterFile), kSelectMasterFile);
    context.must(response, "ICC_Reader_Application(00A40000023F00)");
    // The status is the number of bytes in the response. The test must stay ahead of the next
    // step, which steps back two bytes from the end.
    if (response.status < 2)
        context.fail("answered " + std::to_string(response.status) +
                     " byte, less than a status word");
    // The status word is shown but not judged: a card that answers the SELECT with an error word
    // still passes, as the exchange worked.
    const std::vector<unsigned char> statusWord(response.bytes.end() - 2, response.bytes.end());
    context.pass("status word " + hex(statusWord) + ", " + std::to_string(response.status) +
                 " bytes");
}

void powerOff(Context &context)
{
    const std::int64_t handle = context.openReader();
    const std::uint8_t seat = powerOnChecked(context, handle).seat;
    context.must(context.driver.call<Id::ICC_Reader_PowerOff>(handle, seat), "ICC_Reader_PowerOff");
    const Answer state = context.driver.call<Id::ICC_Reader_GetStatus>(handle, seat);
    // Success from ICC_Reader_PowerOff is not taken as proof; the seat must also report -3. A seat
    // still at 0, powered, or one that now reports no card fails.
    if (state.status != -3)
        context.fail("after power off, seat " + std::to_string(seat) + " is " +
                     std::to_string(state.status) + " " + slotStateText(state.status) +
                     ", not -3 card not powered");
    context.pass("seat " + std::to_string(seat) + " then -3 card not powered");
}

void closeReader(Context &context)
{
    const std::int64_t handle = context.openReader();
    context.must(context.driver.call<Id::ICC_Reader_Close>(handle), "ICC_Reader_Close");
    context.pass();
}

// Closes a handle, then uses it again with each reader function that takes one; every call made
// must fail. Answers are gathered first and judged together, so one verdict names all the
// functions that accepted the handle.
void closedHandleRefused(Context &context)
{
    const std::int64_t handle = context.openReader();
    context.must(context.driver.call<Id::ICC_Reader_Close>(handle), "ICC_Reader_Close");
    // Chosen from the card type alone, because cardSeat works on a handle and this one is already
    // closed.
    const std::uint8_t seat = context.options.cardType == 2 ? 2 : 1;
    Driver &driver = context.driver;
    std::vector<Answer> answers;
    std::string notExported;
    // A function the library lacks is left out rather than skipping the rest.
    const auto attempt = [&](Id id, const auto &call) {
        // The call is passed as a function and made only after this test, so a missing export
        // never reaches the driver.
        if (driver.exports(id))
            answers.push_back(call());
        else
            notExported += " " + std::string(contract::function(id).name);
    };
    // Must stay the first attempt: the verdict takes answers.front() as the second close. The list
    // cannot be empty there, as the close above has already shown that the function is exported.
    attempt(Id::ICC_Reader_Close, [&] { return driver.call<Id::ICC_Reader_Close>(handle); });
    attempt(Id::ICC_Reader_Version, [&] { return driver.call<Id::ICC_Reader_Version>(handle); });
    attempt(Id::ICC_Reader_GetDevID, [&] { return driver.call<Id::ICC_Reader_GetDevID>(handle); });
    attempt(Id::ICC_Reader_GetStatus,
            [&] { return driver.call<Id::ICC_Reader_GetStatus>(handle, seat); });
    attempt(Id::ICC_Reader_PowerOn,
            [&] { return driver.call<Id::ICC_Reader_PowerOn>(handle, seat); });
    attempt(Id::ICC_Reader_Application, [&] {
        return driver.call<Id::ICC_Reader_Application>(
            handle, seat, static_cast<std::int64_t>(sizeof kSelectMasterFile), kSelectMasterFile);
    });
    attempt(Id::ICC_Reader_PowerOff,
            [&] { return driver.call<Id::ICC_Reader_PowerOff>(handle, seat); });
    attempt(Id::ICC_Reader_GetPassword, [&] {
        return driver.call<Id::ICC_Reader_GetPassword>(handle, kPinPrompt, kPinMaxLength,
                                                       kPinSeconds);
    });
    std::string accepted;
    for (const Answer &answer : answers)
        if (answer.succeeded)
            accepted += (accepted.empty() ? "" : ", ") +
                        std::string(contract::function(answer.function).name) + " answered " +
                        answer.describe();
    if (!accepted.empty())
        context.fail("on the closed handle " + accepted);
    context.pass(std::to_string(answers.size()) + " calls refused, a second close with " +
                 answers.front().describe() +
                 (notExported.empty() ? "" : "; not exported:" + notExported));
}

} // namespace

// The rows stand in report order, not necessarily in running order: the answers rows come first
// here yet depend on "reader/open AUTO", which checks() has to run before them. Group and name
// form the key others depend on, so renaming "open AUTO", "power on" or "close" means changing the
// dependencies that spell it, kNeedsOpenReader included.
std::vector<Check> readerChecks()
{
    const std::string open = kNeedsOpenReader;
    return {
        {.group = "answers", .name = "basic information twice", .work = basicInformationTwice},
        {.group = "answers",
         .name = "reader version twice",
         .dependsOn = {open},
         .work = versionTwice},
        {.group = "answers",
         .name = "device identifier twice",
         .dependsOn = {open},
         .work = deviceIdentifierTwice},

        {.group = "reader", .name = "open AUTO", .work = openAuto},
        {.group = "reader", .name = "library information", .work = libraryInformation},
        {.group = "reader", .name = "version", .dependsOn = {open}, .work = version},
        {.group = "reader",
         .name = "device identifier",
         .dependsOn = {open},
         .work = deviceIdentifier},
        {.group = "reader", .name = "seat status", .dependsOn = {open}, .work = seatStatus},
        {.group = "reader", .name = "power on", .dependsOn = {open}, .work = powerOn},
        {.group = "reader",
         .name = "APDU SELECT 3F00",
         .dependsOn = {open, "reader/power on"},
         .work = selectMasterFile},
        {.group = "reader",
         .name = "power off",
         .dependsOn = {open, "reader/power on"},
         .work = powerOff},
        {.group = "reader", .name = "close", .dependsOn = {open}, .work = closeReader},
        {.group = "reader",
         .name = "closed handle refused",
         .dependsOn = {open, "reader/close"},
         .work = closedHandleRefused},
    };
}

} // namespace sscard::check::work
