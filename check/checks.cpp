#include "checks.h"

#include "callrecord.h"
#include "checkwork.h"

#include <cctype>

namespace sscard::check {

using contract::Id;

namespace {

struct CheckFailed
{
    std::string reason;
};

} // namespace

namespace work {

std::string hex(const std::vector<unsigned char> &bytes)
{
    return kit::Value::hex(bytes.data(), bytes.size()).text;
}

std::string joined(const std::vector<std::string> &problems)
{
    std::string text;
    for (const std::string &problem : problems)
        text += (text.empty() ? "" : "; ") + problem;
    return text;
}

std::string cardData(const Answer &answer)
{
    return std::to_string(barFields(answer.text).size()) + " fields, " +
           std::to_string(answer.text.size()) + " bytes";
}

} // namespace work

Context::Context(Driver &driver, const Options &options, Channel &channel)
    : driver(driver)
    , options(options)
    , m_channel(channel)
{
}

void Context::pass(const std::string &detail)
{
    report({}, Outcome::Pass, detail);
}

void Context::skip(const std::string &why)
{
    report({}, Outcome::Skip, why);
}

void Context::fail(const std::string &reason)
{
    throw CheckFailed{reason};
}

void Context::report(const std::string &name, Outcome outcome, const std::string &reason,
                     const nlohmann::json &measurements)
{
    static const char *const kOutcomes[] = {"pass", "fail", "skip"};
    nlohmann::json verdict = {{"outcome", kOutcomes[static_cast<int>(outcome)]},
                              {"reason", reason}};
    if (!name.empty())
        verdict["name"] = name;
    if (!measurements.is_null())
        verdict["measurements"] = measurements;
    m_channel.send({{"verdict", verdict}});
}

Answer Context::must(Answer answer, const std::string &asked)
{
    if (!answer.succeeded)
        fail(asked + " answered " + answer.describe());
    // A text without its terminator, or bytes that do not match their
    // length, are no answer a caller could use.
    const contract::Parameter *buffer = contract::function(answer.function).answerBuffer();
    if (!answer.terminated ||
        (buffer && buffer->kind == contract::Kind::BytesOut && !answer.problems.empty()))
        fail(asked + ": " + work::joined(answer.problems));
    return answer;
}

void Context::mustRefuse(const Answer &answer)
{
    const std::string name(contract::function(answer.function).name);
    if (answer.succeeded)
        fail(name + " accepted it: " + answer.describe());
    if (answer.text.empty())
        fail(name + " refused with " + std::to_string(answer.status) + " but without a message");
    pass("refused with " + answer.describe());
}

std::string Context::basicInformation()
{
    const Answer answer = must(driver.call<Id::iReadCardBas>(options.cardType),
                               "iReadCardBas(" + std::to_string(options.cardType) + ")");
    if (barFields(answer.text).size() < 4)
        fail("iReadCardBas answered fewer than four bar-terminated fields: " + answer.describe());
    return answer.text;
}

std::string Context::checkInformation()
{
    const std::vector<std::string> fields = barFields(basicInformation());
    if (fields[2].empty() || fields[3].empty())
        fail("the card number (field 2) or the identification code (field 3) is empty");
    return fields[3] + "|" + fields[2] + "|";
}

std::int64_t Context::openReader()
{
    const Answer open = driver.call<Id::ICC_Reader_Open>("AUTO");
    if (!open.succeeded)
        fail("ICC_Reader_Open(\"AUTO\") answered " + open.describe());
    return open.status;
}

std::uint8_t Context::cardSeat(std::int64_t handle)
{
    const std::vector<std::uint8_t> seats = options.cardType == 1   ? std::vector<std::uint8_t>{1}
                                            : options.cardType == 2 ? std::vector<std::uint8_t>{2}
                                            : options.cardType == 3
                                                ? std::vector<std::uint8_t>{1, 2}
                                                : std::vector<std::uint8_t>{2, 1};
    for (const std::uint8_t seat : seats) {
        const Answer state = driver.call<Id::ICC_Reader_GetStatus>(handle, seat);
        if (state.succeeded && state.status != -2)
            return seat;
    }
    fail("no card in seat " + std::string(seats.size() == 1 ? std::to_string(seats[0]) : "1 or 2"));
}

void perform(const Check &check, Context &context)
{
    try {
        check.work(context);
    } catch (const CheckFailed &failure) {
        context.report({}, Outcome::Fail, failure.reason);
    } catch (const MissingFunction &missing) {
        context.report({}, Outcome::Skip, missing.what());
    }
}

std::vector<std::string> barFields(const std::string &text)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t bar; (bar = text.find('|', start)) != std::string::npos; start = bar + 1)
        fields.push_back(text.substr(start, bar - start));
    return fields;
}

std::string changeOneCharacter(std::string text)
{
    const std::string digits = "0123456789ABCDEF0";
    for (char &c : text) {
        const std::size_t digit =
            digits.find(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        if (digit != std::string::npos) {
            c = digits[digit + 1];
            return text;
        }
    }
    if (text.empty())
        return "X";
    text[0] = text[0] == 'X' ? 'Y' : 'X';
    return text;
}

std::vector<Check> checks(const Options &options)
{
    using namespace work;
    const std::string changesNeeded = "alters the card: needs --allow-changes";
    const std::string pinPadNeeded = "waits for a person at the PIN pad: needs --pin-pad";
    const bool pinPadAllowed = options.allowChanges && options.pinPad;
    const std::string pinPadSkip = options.allowChanges ? pinPadNeeded : changesNeeded;
    const std::string basic = "direct/basic information";
    const std::string open = "reader/open AUTO";
    return {
        {"answers", "basic information twice", {}, basicInformationTwice},
        {"answers", "reader version twice", {open}, versionTwice},
        {"answers", "device identifier twice", {open}, deviceIdentifierTwice},

        {"reader", "open AUTO", {}, openAuto},
        {"reader", "library information", {}, libraryInformation},
        {"reader", "version", {open}, version},
        {"reader", "device identifier", {open}, deviceIdentifier},
        {"reader", "seat status", {open}, seatStatus},
        {"reader", "power on", {open}, powerOn},
        {"reader", "APDU SELECT 3F00", {open, "reader/power on"}, selectMasterFile},
        {"reader", "power off", {open, "reader/power on"}, powerOff},
        {"reader", "close", {open}, closeReader},
        {"reader", "closed handle refused", {open, "reader/close"}, closedHandleRefused},

        {"direct", "basic information", {}, basicInformation},
        {"direct", "read card", {basic}, readCard},
        {"direct",
         "read card agrees with the basic information",
         {basic},
         readCardAgreesWithBasicInformation},
        {"direct", "refuses wrong check information", {basic}, refusesWrongCheckInformation},
        {"direct", "refuses an unknown file", {basic}, refusesUnknownFile},
        {"direct", "refuses a file address without $", {basic}, refusesFileAddressWithoutEnd},
        {"direct", "refuses a 64 KiB text", {basic}, refusesLongText},
        {"direct", "refuses invalid UTF-8", {basic}, refusesInvalidUtf8},
        {"direct", "refuses card type 0", {}, refusesCardType(0)},
        {"direct", "refuses card type 5", {}, refusesCardType(5)},
        {"direct", "refuses card type -1", {}, refusesCardType(-1)},
        {"direct", "refuses certification type 3", {basic}, refusesCertificationType3},

        {"chains", "basic information", {basic}, basicInformationChain},
        {"chains", "read card", {basic}, readCardChain},
        {"chains",
         "basic information refuses a changed field",
         {"chains/basic information"},
         basicInformationChainRefusesChange},
        {"chains",
         "read card refuses a changed field",
         {"chains/read card"},
         readCardChainRefusesChange},

        {"changes", "write back", {basic}, writeBack, {}, changesNeeded, options.allowChanges},
        {"changes",
         "write card chain",
         {basic},
         writeCardChain,
         {},
         changesNeeded,
         options.allowChanges},
        {"changes", "debit", {basic}, debit, {}, changesNeeded, options.allowChanges},
        {"changes", "debit chain", {basic}, debitChain, {}, changesNeeded, options.allowChanges},
        {"changes", "verify PIN", {}, verifyPin, kPersonLimit, pinPadSkip, pinPadAllowed},
        {"changes",
         "read card with PIN",
         {basic},
         readCardWithPin,
         kPersonLimit,
         pinPadSkip,
         pinPadAllowed},
        {"changes", "change PIN", {}, changePin, kPersonLimit, pinPadSkip, pinPadAllowed},
        {"changes", "PIN pad entry", {open}, pinPadEntry, kPersonLimit, pinPadSkip, pinPadAllowed},
        {"changes",
         "PIN reset chain",
         {basic},
         pinResetChain,
         {},
         changesNeeded,
         options.allowChanges},
        {"changes",
         "PIN unblock chain",
         {basic},
         pinUnblockChain,
         {},
         changesNeeded,
         options.allowChanges},

        {"timing", "timing", {basic, open}, timing},
    };
}

} // namespace sscard::check
