#include "checks.h"

#include "callrecord.h"
#include "checkwork.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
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

namespace {

constexpr ReadOnlyFunction kReadOnlyFunctions[] = {
    {Id::iReadCardBas, Needs::Card, false,
     [](Driver &d, const CallInputs &in) { return d.call<Id::iReadCardBas>(in.cardType); }},
    {Id::iReadCard, Needs::CheckInfo, false,
     [](Driver &d, const CallInputs &in) {
         return d.call<Id::iReadCard>(in.cardType, kRkKey, in.checkInfo, kFileAddress);
     }},
    {Id::iReadDebitRecord, Needs::Card, false,
     [](Driver &d, const CallInputs &in) { return d.call<Id::iReadDebitRecord>(in.cardType); }},
    {Id::iReadCardBas_HSM_Step1, Needs::Card, false,
     [](Driver &d, const CallInputs &in) {
         return d.call<Id::iReadCardBas_HSM_Step1>(in.cardType);
     }},
    {Id::iReadCardBas_HSM_Step1tostep2, Needs::Card, true,
     [](Driver &d, const CallInputs &in) {
         return d.call<Id::iReadCardBas_HSM_Step1tostep2>(in.previous);
     }},
    {Id::iReadCardBas_HSM_Step2, Needs::Card, true,
     [](Driver &d, const CallInputs &in) {
         return d.call<Id::iReadCardBas_HSM_Step2>(in.previous);
     }},
    {Id::iReadCard_HSM_Step1, Needs::CheckInfo, false,
     [](Driver &d, const CallInputs &in) {
         return d.call<Id::iReadCard_HSM_Step1>(in.cardType, in.checkInfo, kFileAddress);
     }},
    {Id::iReadCard_HSM_Step1tostep2, Needs::CheckInfo, true,
     [](Driver &d, const CallInputs &in) {
         return d.call<Id::iReadCard_HSM_Step1tostep2>(in.previous);
     }},
    {Id::iReadCard_HSM_Step2, Needs::CheckInfo, true,
     [](Driver &d, const CallInputs &in) { return d.call<Id::iReadCard_HSM_Step2>(in.previous); }},
    {Id::ICC_Reader_Libinfo, Needs::Nothing, false,
     [](Driver &d, const CallInputs &) { return d.call<Id::ICC_Reader_Libinfo>(); }},
    {Id::ICC_Reader_Version, Needs::Reader, false,
     [](Driver &d, const CallInputs &in) { return d.call<Id::ICC_Reader_Version>(in.handle); }},
    {Id::ICC_Reader_GetDevID, Needs::Reader, false,
     [](Driver &d, const CallInputs &in) { return d.call<Id::ICC_Reader_GetDevID>(in.handle); }},
    {Id::ICC_Reader_GetStatus, Needs::Reader, false,
     [](Driver &d, const CallInputs &in) {
         return d.call<Id::ICC_Reader_GetStatus>(in.handle, in.seat);
     }},
    {Id::ICC_Reader_PowerOn, Needs::CardInReader, false,
     [](Driver &d, const CallInputs &in) {
         return d.call<Id::ICC_Reader_PowerOn>(in.handle, in.seat);
     }},
    {Id::ICC_Reader_Application, Needs::CardInReader, false,
     [](Driver &d, const CallInputs &in) {
         return d.call<Id::ICC_Reader_Application>(
             in.handle, in.seat, static_cast<std::int64_t>(sizeof kSelectMasterFile),
             kSelectMasterFile);
     }},
    {Id::ICC_Reader_PowerOff, Needs::CardInReader, false,
     [](Driver &d, const CallInputs &in) {
         return d.call<Id::ICC_Reader_PowerOff>(in.handle, in.seat);
     }},
};

// The functions that only read the card but have no read-only call above:
// the reader's opening and closing, which the calls above need done once;
// the PIN pad's entry, which waits for a person; and the steps of the
// chains that change the card, which begin a change.
constexpr Id kReadsButNotTimed[] = {
    Id::ICC_Reader_Open,
    Id::ICC_Reader_Close,
    Id::ICC_Reader_GetPassword,
    Id::iWriteCard_HSM_Step1,
    Id::iWriteCard_HSM_Step1tostep2,
    Id::iDoDebit_HSM_Step1,
    Id::iDoDebit_HSM_Step1toStep2,
    Id::iReloadPIN_HSM_Step1,
    Id::iReloadPIN_HSM_Step1tostep2,
    Id::iReloadPIN_HSM_Step2,
    Id::iReloadPIN_HSM_Step2tostep3,
    Id::iUnblockPIN_HSM_Step1,
    Id::iUnblockPIN_HSM_Step1tostep2,
    Id::iUnblockPIN_HSM_Step2,
    Id::iUnblockPIN_HSM_Step2tostep3,
};

template <std::size_t N> constexpr bool among(Id id, const Id (&ids)[N])
{
    return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}
constexpr bool hasReadOnlyCall(Id id)
{
    return std::find_if(std::begin(kReadOnlyFunctions), std::end(kReadOnlyFunctions),
                        [id](const ReadOnlyFunction &f) { return f.id == id; }) !=
           std::end(kReadOnlyFunctions);
}

// A function that only reads the card is timed, or said above why not; one
// that may change it is timed only with inputs that read (the table's
// calls), and one that changes it never.
#define SSCARD_CHECK_READ_ONLY(fn, shape, returns, effect, parameters)                             \
    static_assert(contract::Effect::effect != contract::Effect::Reads ||                           \
                      hasReadOnlyCall(Id::fn) || among(Id::fn, kReadsButNotTimed),                 \
                  #fn " only reads the card: give it a read-only call in kReadOnlyFunctions, or "  \
                      "say in kReadsButNotTimed why it has none");                                 \
    static_assert(contract::Effect::effect != contract::Effect::Changes ||                         \
                      !hasReadOnlyCall(Id::fn),                                                    \
                  #fn " changes the card: it has no read-only call");                              \
    static_assert(!hasReadOnlyCall(Id::fn) || !among(Id::fn, kReadsButNotTimed),                   \
                  #fn " is timed and said not to be");
SSCARD_CONTRACT_FUNCTIONS(SSCARD_CHECK_READ_ONLY)
#undef SSCARD_CHECK_READ_ONLY

// Whether the row at index is a step of a chain: it continues one, or the
// row after it does.
bool inChain(std::size_t index)
{
    const std::size_t count = std::size(kReadOnlyFunctions);
    return kReadOnlyFunctions[index].continuesChain ||
           (index + 1 < count && kReadOnlyFunctions[index + 1].continuesChain);
}

} // namespace

std::span<const ReadOnlyFunction> readOnlyFunctions()
{
    return kReadOnlyFunctions;
}

std::vector<ReadOnlyCall> readOnlyCalls(Context &context, std::string &readerLeftOut)
{
    // The soak's seat, whatever the card type: the contact seat.
    CallInputs inputs;
    inputs.cardType = context.options.cardType;
    inputs.seat = 1;
    std::vector<ReadOnlyCall> calls;
    const auto take = [&](Needs needs) {
        for (std::size_t i = 0; i < std::size(kReadOnlyFunctions); ++i) {
            const ReadOnlyFunction &function = kReadOnlyFunctions[i];
            if (function.needs == needs && !inChain(i))
                calls.push_back({function.id, [function, inputs](Driver &driver) {
                                     return function.call(driver, inputs);
                                 }});
        }
    };
    take(Needs::Nothing);
    take(Needs::Card);
    try {
        const Answer open = context.driver.call<Id::ICC_Reader_Open>("AUTO");
        if (!open.succeeded) {
            readerLeftOut = "; the reader functions left out: ICC_Reader_Open(\"AUTO\") answered " +
                            open.describe();
            return calls;
        }
        inputs.handle = open.status;
        take(Needs::Reader);
    } catch (const std::runtime_error &unusable) {
        readerLeftOut = std::string("; the reader functions left out: ") + unusable.what();
    }
    return calls;
}

std::size_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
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
    static const std::vector<Id> functions = [] {
        std::vector<Id> ids;
        for (const work::ReadOnlyFunction &function : work::readOnlyFunctions())
            ids.push_back(function.id);
        return ids;
    }();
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
    case Permission::Duration:
        return options.duration.count() > 0 ? std::string() : "not run: needs --duration";
    case Permission::Threads:
        return options.threads > 0 ? std::string() : "not run: needs --threads";
    }
    return {};
}

} // namespace sscard::check
