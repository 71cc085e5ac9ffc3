#include "checks.h"

#include "callrecord.h"
#include "checkwork.h"

#include <algorithm>
#include <cctype>

namespace sscard::check {

using contract::Id;

namespace {

struct CheckFailed
{
    std::string reason;
    const char *kind;
    std::optional<Id> function;
};

// The check cannot be judged: data it needs is not to be had.
struct CheckSkipped
{
    std::string reason;
};

const char *const kOutcomes[] = {"pass", "fail", "skip"};

std::string seeAnswers(Id function)
{
    return "see answers/" + std::string(contract::function(function).name);
}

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
    std::string text = detail;
    if (!m_answerFaults.empty())
        text += (text.empty() ? "" : " ") + ("(" + work::joined(m_answerFaults) + ")");
    report({}, Outcome::Pass, text);
}

void Context::skip(const std::string &why)
{
    report({}, Outcome::Skip, why);
}

void Context::fail(const std::string &reason, const char *kind, std::optional<Id> function)
{
    throw CheckFailed{reason, kind, function};
}

void Context::report(const std::string &name, Outcome outcome, const std::string &reason,
                     const nlohmann::json &measurements, const char *kind,
                     std::optional<Id> function)
{
    nlohmann::json verdict = {{"outcome", kOutcomes[static_cast<int>(outcome)]},
                              {"reason", reason}};
    if (!name.empty())
        verdict["name"] = name;
    if (!measurements.is_null())
        verdict["measurements"] = measurements;
    if (kind != nullptr)
        verdict["kind"] = kind;
    if (function)
        verdict["function"] = contract::function(*function).name;
    m_channel.send({{"verdict", verdict}});
}

Answer Context::must(Answer answer, const std::string &asked)
{
    if (!answer.succeeded)
        fail(asked + " answered " + answer.describe(), kind::kWrongStatus, answer.function);
    if (!answer.problems.empty()) {
        const std::string note =
            "used " + std::string(contract::function(answer.function).name) +
            "'s answer, which broke the contract: " + work::joined(answer.problems) + "; " +
            seeAnswers(answer.function);
        if (std::find(m_answerFaults.begin(), m_answerFaults.end(), note) == m_answerFaults.end())
            m_answerFaults.push_back(note);
        if (!usedFaultyAnswerOf(answer.function))
            m_faultyFunctions.push_back(answer.function);
    }
    return answer;
}

void Context::mustRefuse(const Answer &answer)
{
    const std::string name(contract::function(answer.function).name);
    if (answer.succeeded)
        fail(name + " accepted it: " + answer.describe(), kind::kWrongStatus, answer.function);
    // A refusal without a message is the answers group's to report.
    if (answer.text.empty())
        throw CheckSkipped{name + " refused with " + std::to_string(answer.status) +
                           " but without a message: " + seeAnswers(answer.function)};
    pass("refused with " + answer.describe());
}

std::string Context::basicInformation()
{
    const Answer answer = must(driver.call<Id::iReadCardBas>(options.cardType),
                               "iReadCardBas(" + std::to_string(options.cardType) + ")");
    if (barFields(answer.text).size() < 4)
        fail("iReadCardBas answered fewer than four bar-terminated fields: " + answer.describe(),
             kind::kWrongAnswer, Id::iReadCardBas);
    return answer.text;
}

std::string Context::checkInformation()
{
    if (!options.checkInfo.empty())
        return options.checkInfo;
    const std::string instead = "; --check-info gives it";
    const std::string needs = "needs the check information from the basic information, but ";
    Answer answer;
    try {
        answer = driver.call<Id::iReadCardBas>(options.cardType);
    } catch (const UnusableFunction &unusable) {
        throw CheckSkipped{needs + unusable.what() + instead};
    } catch (const MissingFunction &) {
        throw CheckSkipped{needs + "iReadCardBas is not exported: see symbols/exports" + instead};
    }
    if (!answer.succeeded)
        throw CheckSkipped{needs + "iReadCardBas answered " + answer.describe() +
                           ": see direct/basic information" + instead};
    must(answer, "iReadCardBas");
    const std::vector<std::string> fields = barFields(answer.text);
    if (fields.size() < 4 || fields[2].empty() || fields[3].empty())
        throw CheckSkipped{needs +
                           "it holds no card number and identification code: see "
                           "direct/basic information" +
                           instead};
    return fields[3] + "|" + fields[2] + "|";
}

std::optional<std::string> Context::checkInformationIfAny(std::string &why)
{
    try {
        return checkInformation();
    } catch (const CheckSkipped &skipped) {
        why = skipped.reason;
        return std::nullopt;
    }
}

std::int64_t Context::openReader()
{
    const Answer open = driver.call<Id::ICC_Reader_Open>("AUTO");
    if (!open.succeeded)
        fail("ICC_Reader_Open(\"AUTO\") answered " + open.describe(), kind::kWrongStatus,
             Id::ICC_Reader_Open);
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
    fail("no card in seat " + std::string(seats.size() == 1 ? std::to_string(seats[0]) : "1 or 2"),
         kind::kWrongStatus, Id::ICC_Reader_GetStatus);
}

void perform(const Check &check, Context &context)
{
    try {
        check.work(context);
    } catch (const CheckFailed &failure) {
        // What is wrong with an answer that broke the contract may be that
        // fault's doing, which the answers group reports.
        if (failure.function && context.usedFaultyAnswerOf(*failure.function))
            context.report({}, Outcome::Skip,
                           failure.reason + ", after it " + work::joined(context.answerFaults()));
        else
            context.report({}, Outcome::Fail, failure.reason, nullptr, failure.kind,
                           failure.function);
    } catch (const CheckSkipped &skipped) {
        context.report({}, Outcome::Skip, skipped.reason);
    } catch (const MissingFunction &missing) {
        context.report({}, Outcome::Skip,
                       "needs " + std::string(contract::function(missing.id).name) +
                           ", which the library does not export: see symbols/exports");
    } catch (const UnusableFunction &unusable) {
        context.report({}, Outcome::Skip, "needs " + std::string(unusable.what()));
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

const std::vector<Id> &timedFunctions()
{
    static const std::vector<Id> functions = {
        Id::iReadCardBas,
        Id::iReadCard,
        Id::iReadDebitRecord,
        Id::iReadCardBas_HSM_Step1,
        Id::iReadCardBas_HSM_Step1tostep2,
        Id::iReadCardBas_HSM_Step2,
        Id::iReadCard_HSM_Step1,
        Id::iReadCard_HSM_Step1tostep2,
        Id::iReadCard_HSM_Step2,
        Id::ICC_Reader_Libinfo,
        Id::ICC_Reader_Version,
        Id::ICC_Reader_GetDevID,
        Id::ICC_Reader_GetStatus,
        Id::ICC_Reader_PowerOn,
        Id::ICC_Reader_Application,
        Id::ICC_Reader_PowerOff,
    };
    return functions;
}

std::vector<Check> checks(const Options &options)
{
    using namespace work;
    const std::string changesNeeded = "alters the card: needs --allow-changes";
    const std::string pinPadNeeded = "waits for a person at the PIN pad: needs --pin-pad";
    const bool changes = options.allowChanges;
    const bool pinPad = options.allowChanges && options.pinPad;
    const std::string pinPadSkip = options.allowChanges ? pinPadNeeded : changesNeeded;
    const std::string open = "reader/open AUTO";
    std::vector<std::string> timingParts;
    for (const Id id : timedFunctions())
        timingParts.emplace_back(contract::function(id).name);
    timingParts.emplace_back("memory growth");
    return {
        {.group = "answers", .name = "basic information twice", .work = basicInformationTwice},
        {.group = "answers", .name = "reader version twice", .needs = {open}, .work = versionTwice},
        {.group = "answers",
         .name = "device identifier twice",
         .needs = {open},
         .work = deviceIdentifierTwice},

        {.group = "reader", .name = "open AUTO", .work = openAuto},
        {.group = "reader", .name = "library information", .work = libraryInformation},
        {.group = "reader", .name = "version", .needs = {open}, .work = version},
        {.group = "reader", .name = "device identifier", .needs = {open}, .work = deviceIdentifier},
        {.group = "reader", .name = "seat status", .needs = {open}, .work = seatStatus},
        {.group = "reader", .name = "power on", .needs = {open}, .work = powerOn},
        {.group = "reader",
         .name = "APDU SELECT 3F00",
         .needs = {open, "reader/power on"},
         .work = selectMasterFile},
        {.group = "reader",
         .name = "power off",
         .needs = {open, "reader/power on"},
         .work = powerOff},
        {.group = "reader", .name = "close", .needs = {open}, .work = closeReader},
        {.group = "reader",
         .name = "closed handle refused",
         .needs = {open, "reader/close"},
         .work = closedHandleRefused},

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
         .needs = {"chains/basic information"},
         .work = basicInformationChainRefusesChange},
        {.group = "chains",
         .name = "read card refuses a changed field",
         .needs = {"chains/read card"},
         .work = readCardChainRefusesChange},

        {.group = "changes",
         .name = "write back",
         .work = writeBack,
         .allowed = changes,
         .skipUnless = changesNeeded},
        {.group = "changes",
         .name = "write card chain",
         .work = writeCardChain,
         .allowed = changes,
         .skipUnless = changesNeeded},
        {.group = "changes",
         .name = "debit",
         .work = debit,
         .allowed = changes,
         .skipUnless = changesNeeded},
        {.group = "changes",
         .name = "debit chain",
         .work = debitChain,
         .allowed = changes,
         .skipUnless = changesNeeded},
        {.group = "changes",
         .name = "verify PIN",
         .work = verifyPin,
         .minimumLimit = kPersonLimit,
         .allowed = pinPad,
         .skipUnless = pinPadSkip},
        {.group = "changes",
         .name = "read card with PIN",
         .work = readCardWithPin,
         .minimumLimit = kPersonLimit,
         .allowed = pinPad,
         .skipUnless = pinPadSkip},
        {.group = "changes",
         .name = "change PIN",
         .work = changePin,
         .minimumLimit = kPersonLimit,
         .allowed = pinPad,
         .skipUnless = pinPadSkip},
        {.group = "changes",
         .name = "PIN pad entry",
         .needs = {open},
         .work = pinPadEntry,
         .minimumLimit = kPersonLimit,
         .allowed = pinPad,
         .skipUnless = pinPadSkip},
        {.group = "changes",
         .name = "reset PIN",
         .work = resetPin,
         .allowed = changes,
         .skipUnless = changesNeeded},
        {.group = "changes",
         .name = "unblock PIN",
         .work = unblockPin,
         .allowed = changes,
         .skipUnless = changesNeeded},
        {.group = "changes",
         .name = "PIN reset chain",
         .work = pinResetChain,
         .allowed = changes,
         .skipUnless = changesNeeded},
        {.group = "changes",
         .name = "PIN unblock chain",
         .work = pinUnblockChain,
         .allowed = changes,
         .skipUnless = changesNeeded},

        {.group = "timing", .name = "timing", .work = timing, .parts = timingParts},
    };
}

} // namespace sscard::check
