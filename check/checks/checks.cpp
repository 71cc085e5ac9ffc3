#include "checks.h"

#include "callrecord.h"
#include "checkwork.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <set>
#include <stdexcept>

namespace sscard::check {

using contract::Id;

namespace {

struct CheckFailed
{
    std::string reason;
    const char *kind;
    std::optional<Id> function;
    std::optional<int> status;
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

// The groups in the order they run: the checks others build on first.
const std::vector<std::string> kRunOrder = {"symbols", "reader",  "direct", "answers",
                                            "chains",  "changes", "timing", "removal"};

std::size_t position(const std::vector<std::string> &order, const std::string &group)
{
    return static_cast<std::size_t>(std::find(order.begin(), order.end(), group) - order.begin());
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
    , channel_(channel)
{
}

void Context::pass(const std::string &detail)
{
    std::string text = detail;
    if (!answerFaults_.empty())
        text += (text.empty() ? "" : " ") + ("(" + work::joined(answerFaults_) + ")");
    report({}, Outcome::Pass, text);
}

void Context::fail(const std::string &reason, const char *kind, std::optional<Id> function,
                   std::optional<int> status)
{
    throw CheckFailed{reason, kind, function, status};
}

void Context::report(const std::string &name, Outcome outcome, const std::string &reason,
                     const nlohmann::json &measurements, const char *kind,
                     std::optional<Id> function, std::optional<int> status)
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
    if (status)
        verdict["status"] = *status;
    channel_.send({{"verdict", verdict}});
}

Answer Context::must(Answer answer, const std::string &asked)
{
    if (!answer.succeeded)
        fail(asked + " answered " + answer.describe(), kind::kWrongStatus, answer.function,
             answer.status);
    if (!answer.problems.empty()) {
        const std::string note =
            "used " + std::string(contract::function(answer.function).name) +
            "'s answer, which broke the contract: " + work::joined(answer.problems) + "; " +
            seeAnswers(answer.function);
        if (std::find(answerFaults_.begin(), answerFaults_.end(), note) == answerFaults_.end())
            answerFaults_.push_back(note);
        if (!usedFaultyAnswerOf(answer.function))
            faultyFunctions_.push_back(answer.function);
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
                           failure.function, failure.status);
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

std::vector<std::string> dependencyProblems(const std::vector<Check> &table)
{
    std::vector<std::string> problems;
    std::set<std::string> keys;
    for (const Check &check : table)
        keys.insert(check.key());
    std::set<std::string> before;
    for (const Check &check : table) {
        const std::string key = check.key();
        if (std::find(kGroups.begin(), kGroups.end(), check.group) == kGroups.end())
            problems.push_back(key + ": the group " + check.group + " is no group of checks");
        if (before.count(key) > 0)
            problems.push_back(key + ": two checks of this name");
        for (const std::string &dependency : check.dependsOn) {
            if (keys.count(dependency) == 0)
                problems.push_back(key + " needs " + dependency + ", which is no check");
            else if (before.count(dependency) == 0)
                problems.push_back(key + " needs " + dependency + ", which does not run before it");
        }
        before.insert(key);
    }
    return problems;
}

const std::vector<Check> &checks()
{
    static const std::vector<Check> table = [] {
        std::vector<Check> all;
        for (std::vector<Check> (*rows)() :
             {work::readerChecks, work::cardChecks, work::changeChecks, work::pinPadChecks,
              work::timingChecks, work::soakChecks, work::threadChecks, work::removalChecks}) {
            std::vector<Check> group = rows();
            all.insert(all.end(), std::make_move_iterator(group.begin()),
                       std::make_move_iterator(group.end()));
        }
        // The checks that others build on run first; a group keeps the
        // order of its rows.
        std::stable_sort(all.begin(), all.end(), [](const Check &a, const Check &b) {
            return position(kRunOrder, a.group) < position(kRunOrder, b.group);
        });
        const std::vector<std::string> problems = dependencyProblems(all);
        if (!problems.empty())
            throw std::logic_error("the table of checks is faulty: " + work::joined(problems));
        return all;
    }();
    return table;
}

std::string withheldBy(const Check &check, const Options &options)
{
    const std::string changesNeeded = "alters the card: needs --allow-changes";
    const std::string personNeeded =
        "needs a person to take the card out and put it back: needs --interactive";
    switch (check.needs) {
    case Permission::None:
        return {};
    case Permission::Changes:
        return options.allowChanges ? std::string() : changesNeeded;
    case Permission::PinPad:
        if (!options.allowChanges)
            return changesNeeded;
        return options.pinPad ? std::string()
                              : "waits for a person at the PIN pad: needs --pin-pad";
    case Permission::CardMoves:
        return options.interactive ? std::string() : personNeeded;
    case Permission::CardMovesAndChanges:
        if (!options.allowChanges)
            return changesNeeded;
        return options.interactive ? std::string() : personNeeded;
    }
    return {};
}

} // namespace sscard::check
