// The direct card functions and the read-only chains.
#include "checkwork.h"

#include "callrecord.h"

namespace sscard::check::work {

using contract::Id;

namespace {

// Only the address differs from the request readCard makes, so a refusal is down to the address.
// The check information is read first: if that fails, the check fails there, and the failed read
// cannot pass for the refusal.
Answer readWithAddress(Context &context, const std::string &address)
{
    const std::string checkInfo = context.checkInformation();
    return context.driver.call<Id::iReadCard>(context.options.cardType, kRkKey, checkInfo.c_str(),
                                              address.c_str());
}

// kRkKey and the address are those readCard uses, so only the check information sets the request
// apart.
Answer readWithCheckInformation(Context &context, const std::string &checkInfo)
{
    return context.driver.call<Id::iReadCard>(context.options.cardType, kRkKey, checkInfo.c_str(),
                                              kFileAddress);
}

std::string longText(Context &context)
{
    const std::vector<std::string> fields = barFields(context.checkInformation());
    // 65,536 nines take the place of the first field while the card number stays the real one, so
    // the whole is longer than 64 KiB by that number and two bars.
    return std::string(64 * 1024, '9') + "|" + fields[1] + "|";
}

std::string invalidUtf8(Context &context)
{
    std::string checkInfo = context.checkInformation();
    // The byte 0xFF occurs nowhere in valid UTF-8. It overwrites the first byte of the
    // identification code, which checkInformation has made sure is not empty, so length and bars
    // stay as they were.
    checkInfo[0] = '\xFF';
    return checkInfo;
}

// Runs the first two calls of the chain, the text of one being the input of the next, and stops
// before step 2 so that the caller can hand the result on as it is or change it first. A failure
// in either call fails the check by way of must and is not taken for a refusal by step 2.
std::string basicInformationChainToStep2(Context &context)
{
    const Answer step1 =
        context.must(context.driver.call<Id::iReadCardBas_HSM_Step1>(context.options.cardType),
                     "iReadCardBas_HSM_Step1");
    return context
        .must(context.driver.call<Id::iReadCardBas_HSM_Step1tostep2>(step1.text.c_str()),
              "iReadCardBas_HSM_Step1tostep2 of " + step1.describe())
        .text;
}

// Takes the check information from the caller, so that readCardChain can give the direct read and
// the chain the very same string.
std::string readCardChainToStep2(Context &context, const std::string &checkInfo)
{
    const Answer step1 =
        context.must(context.driver.call<Id::iReadCard_HSM_Step1>(context.options.cardType,
                                                                  checkInfo.c_str(), kFileAddress),
                     "iReadCard_HSM_Step1");
    return context
        .must(context.driver.call<Id::iReadCard_HSM_Step1tostep2>(step1.text.c_str()),
              "iReadCard_HSM_Step1tostep2 of " + step1.describe())
        .text;
}

void basicInformation(Context &context)
{
    const std::vector<std::string> fields = barFields(context.basicInformation());
    // Fields count from 0, and Context::basicInformation has already made sure of four, so both
    // exist here; they may still be empty, as in "a|b|||".
    if (fields[2].empty() || fields[3].empty())
        context.fail("the card number (field 2) or the identification code (field 3) is empty",
                     kind::kWrongAnswer, Id::iReadCardBas);
    context.pass(std::to_string(fields.size()) +
                 " fields, card number and identification code non-empty");
}

void readCard(Context &context)
{
    const std::string checkInfo = context.checkInformation();
    const Answer read =
        context.must(context.driver.call<Id::iReadCard>(context.options.cardType, kRkKey,
                                                        checkInfo.c_str(), kFileAddress),
                     std::string("iReadCard of ") + kFileAddress);
    // An empty value still counts, but a last value without its bar does not: for two items "x||"
    // would pass, while "x|y" would fail with one value.
    const std::size_t values = barFields(read.text).size();
    if (values != kFileAddressItems)
        context.fail("iReadCard of " + std::string(kFileAddress) + " answered " +
                         std::to_string(values) + " values for " +
                         std::to_string(kFileAddressItems) + " items: " + read.describe(),
                     kind::kWrongAnswer, Id::iReadCard);
    context.pass(cardData(read));
}

// The card's own file holds the identification code (item 01) and the card
// number (item 07) that the basic information shows.
void readCardAgreesWithBasicInformation(Context &context)
{
    const std::string checkInfo = context.checkInformation();
    const Answer read =
        context.must(context.driver.call<Id::iReadCard>(context.options.cardType, kRkKey,
                                                        checkInfo.c_str(), kCardFileAddress),
                     std::string("iReadCard of ") + kCardFileAddress);
    // Compares the whole text, bars included: basic information "a|b|N|C|" makes the check
    // information "C|N|", and the file must answer exactly that. The one string is both an input
    // of the read and its expected answer.
    if (read.text != checkInfo)
        context.fail("iReadCard of " + std::string(kCardFileAddress) + " answered " +
                     read.describe() + ", the basic information \"" +
                     kit::quotable(cardholder(checkInfo)) + "\"");
    context.pass("identification code and card number as in the basic information");
}

void refusesWrongCheckInformation(Context &context)
{
    // One digit differs, so the text keeps its length and its bars: a code that starts with 3157
    // is sent as 4157.
    const std::string wrong = changeOneCharacter(context.checkInformation());
    context.mustRefuse(context.driver.call<Id::iReadCard>(context.options.cardType, kRkKey,
                                                          wrong.c_str(), kFileAddress));
}

// Returns the work instead of doing it, so that one function fills the rows for 0, 5 and -1. The
// number is captured by value because the closure outlives this call, and it is used in place of
// options.cardType.
std::function<void(Context &)> refusesCardType(int cardType)
{
    return [cardType](Context &context) {
        context.mustRefuse(context.driver.call<Id::iReadCardBas>(cardType));
    };
}

void basicInformationChain(Context &context)
{
    // The direct answer is the yardstick: the chain passes only when step 2 gives the same text
    // byte for byte.
    const std::string direct = context.basicInformation();
    const std::string authentication = basicInformationChainToStep2(context);
    const Answer step2 =
        context.must(context.driver.call<Id::iReadCardBas_HSM_Step2>(authentication.c_str()),
                     "iReadCardBas_HSM_Step2 of the encryption machine's answer \"" +
                         kit::quotable(cardholder(authentication)) + "\"");
    if (step2.text != direct)
        context.fail("step 2 answered " + step2.describe() + ", iReadCardBas \"" +
                     kit::quotable(cardholder(direct)) + "\"");
    context.pass("step 2 answered what iReadCardBas answers: " + cardData(step2));
}

void basicInformationChainRefusesChange(Context &context)
{
    // The first two calls run on unchanged input and must succeed, so only step 2 can give the
    // refusal that counts.
    const std::string changed = changeOneCharacter(basicInformationChainToStep2(context));
    context.mustRefuse(context.driver.call<Id::iReadCardBas_HSM_Step2>(changed.c_str()));
}

void readCardChain(Context &context)
{
    // Fetched once and used for both reads, with the same file address, so that a difference
    // between the answers does not come from the request.
    const std::string checkInfo = context.checkInformation();
    const Answer direct =
        context.must(context.driver.call<Id::iReadCard>(context.options.cardType, kRkKey,
                                                        checkInfo.c_str(), kFileAddress),
                     "iReadCard");
    const std::string authentication = readCardChainToStep2(context, checkInfo);
    const Answer step2 =
        context.must(context.driver.call<Id::iReadCard_HSM_Step2>(authentication.c_str()),
                     "iReadCard_HSM_Step2 of the encryption machine's answer \"" +
                         kit::quotable(cardholder(authentication)) + "\"");
    if (step2.text != direct.text)
        context.fail("step 2 answered " + step2.describe() + ", iReadCard " + direct.describe(),
                     kind::kWrongAnswer, Id::iReadCard);
    context.pass("step 2 answered what iReadCard answers: " + cardData(step2));
}

void readCardChainRefusesChange(Context &context)
{
    const std::string changed =
        changeOneCharacter(readCardChainToStep2(context, context.checkInformation()));
    context.mustRefuse(context.driver.call<Id::iReadCard_HSM_Step2>(changed.c_str()));
}

void refusesUnknownFile(Context &context)
{
    // The address keeps its closing $, so that a missing end is not the ground for the refusal;
    // refusesFileAddressWithoutEnd covers that case.
    context.mustRefuse(readWithAddress(context, "SSSEEF99|01|$"));
}

void refusesFileAddressWithoutEnd(Context &context)
{
    context.mustRefuse(readWithAddress(context, "SSSEEF06|08|09|"));
}

void refusesLongText(Context &context)
{
    context.mustRefuse(readWithCheckInformation(context, longText(context)));
}

void refusesInvalidUtf8(Context &context)
{
    context.mustRefuse(readWithCheckInformation(context, invalidUtf8(context)));
}

void refusesCertificationType3(Context &context)
{
    const std::string checkInfo = context.checkInformation();
    // The 3 stands where the other reads pass kRkKey; the rest of the request is as in readCard.
    context.mustRefuse(context.driver.call<Id::iReadCard>(context.options.cardType, 3,
                                                          checkInfo.c_str(), kFileAddress));
}

} // namespace

// Rows of one group run in the order written here, since the sort in checks is stable. A row named
// in dependsOn must therefore stand above the one that needs it, and the name must match its key
// exactly, or checks throws. The two refusals in chains depend on the plain chain, because a
// refused change shows little when the unchanged text is refused too.
std::vector<Check> cardChecks()
{
    // Each check gets the check information it needs itself (see
    // Context::checkInformation), so none waits for the basic information's.
    return {
        {.group = "direct", .name = "basic information", .work = basicInformation},
        {.group = "direct", .name = "read card", .work = readCard},
        {.group = "direct",
         .name = "read card agrees with the basic information",
         .work = readCardAgreesWithBasicInformation},
        {.group = "direct",
         .name = "refuses wrong check information",
         .work = refusesWrongCheckInformation},
        {.group = "direct", .name = "refuses an unknown file", .work = refusesUnknownFile},
        {.group = "direct",
         .name = "refuses a file address without $",
         .work = refusesFileAddressWithoutEnd},
        {.group = "direct", .name = "refuses a 64 KiB text", .work = refusesLongText},
        {.group = "direct", .name = "refuses invalid UTF-8", .work = refusesInvalidUtf8},
        {.group = "direct", .name = "refuses card type 0", .work = refusesCardType(0)},
        {.group = "direct", .name = "refuses card type 5", .work = refusesCardType(5)},
        {.group = "direct", .name = "refuses card type -1", .work = refusesCardType(-1)},
        {.group = "direct",
         .name = "refuses certification type 3",
         .work = refusesCertificationType3},

        {.group = "chains", .name = "basic information", .work = basicInformationChain},
        {.group = "chains", .name = "read card", .work = readCardChain},
        {.group = "chains",
         .name = "basic information refuses a changed field",
         .dependsOn = {"chains/basic information"},
         .work = basicInformationChainRefusesChange},
        {.group = "chains",
         .name = "read card refuses a changed field",
         .dependsOn = {"chains/read card"},
         .work = readCardChainRefusesChange},
    };
}

} // namespace sscard::check::work
