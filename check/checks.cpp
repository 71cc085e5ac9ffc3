/*
 * Builds the ordered table of checks and turns the work of each into verdicts sent over a channel
 * as JSON. perform runs a check's work on a Context; the work puts driver answers through must or
 * mustRefuse, and a failed expectation throws back to perform, which reports it. The readers of
 * card data build on one another: checkInformation on basicInformation, and that on must. checks
 * assembles the table once, sorts it by group and throws when a dependency cannot be met in that
 * order. withheldBy tells from the options whether a check may run.
 */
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

// Carries a failed expectation from fail up to perform. It derives from no standard exception, so
// a handler for std::exception on the way would not swallow it.
struct CheckFailed
{
    std::string reason;
};

// The groups in the order they run: the checks others build on first.
const std::vector<std::string> kRunOrder = {"symbols", "reader",  "direct", "answers",
                                            "chains",  "changes", "timing"};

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

// Puts only counts into the verdict, not the card's contents: "a|b|" gives "2 fields, 4 bytes".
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

// Throws instead of reporting, so the work stops at once, however deep the helper that called it,
// and the verdict is left to perform.
void Context::fail(const std::string &reason)
{
    throw CheckFailed{reason};
}

void Context::report(const std::string &name, Outcome outcome, const std::string &reason,
                     const nlohmann::json &measurements)
{
    // Indexed by the outcome's number, so the names must stand in the order of the enumerators.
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
    // With a text buffer only a missing terminator fails the check here; its other contract
    // problems are let through.
    if (!answer.terminated ||
        (buffer && buffer->kind == contract::Kind::BytesOut && !answer.problems.empty()))
        fail(asked + ": " + work::joined(answer.problems));
    return answer;
}

// Sends the passing verdict itself, so a check ends with this call; a pass after it would send a
// second one.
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
    // checkInformation indexes fields 2 and 3 without looking at the count, so four fields are the
    // least this may return.
    if (barFields(answer.text).size() < 4)
        fail("iReadCardBas answered fewer than four bar-terminated fields: " + answer.describe());
    return answer.text;
}

std::string Context::checkInformation()
{
    const std::vector<std::string> fields = barFields(basicInformation());
    if (fields[2].empty() || fields[3].empty())
        fail("the card number (field 2) or the identification code (field 3) is empty");
    // The order is turned round: fields 2 and 3 of "a|b|N|C|" give "C|N|".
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
        // A call that succeeds with status -2 still passes the seat over, so success alone does
        // not settle it.
        if (state.succeeded && state.status != -2)
            return seat;
    }
    fail("no card in seat " + std::string(seats.size() == 1 ? std::to_string(seats[0]) : "1 or 2"));
}

void perform(const Check &check, Context &context)
{
    // Only these two exceptions become verdicts; any other leaves perform. Work that returns
    // normally must have sent its own verdict, as none is added here.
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
    // The second 0 at the end gives F a successor: "F1" becomes "01", and "a1" becomes "B1". The
    // length stays as it was, except that an empty text becomes "X".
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

std::vector<std::string> dependencyProblems(const std::vector<Check> &table)
{
    std::vector<std::string> problems;
    std::set<std::string> keys;
    for (const Check &check : table)
        keys.insert(check.key());
    // keys holds the whole table, this set only the rows already passed; the two together tell a
    // dependency that does not exist from one placed too late.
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
        // Added after the dependencies were looked up, so a check that names itself is reported as
        // not running before itself.
        before.insert(key);
    }
    return problems;
}

const std::vector<Check> &checks()
{
    // Built on the first call and kept; when the lambda throws, nothing is kept and the next call
    // builds the table again.
    static const std::vector<Check> table = [] {
        std::vector<Check> all;
        for (std::vector<Check> (*rows)() :
             {work::readerChecks, work::cardChecks, work::changeChecks, work::timingChecks}) {
            std::vector<Check> group = rows();
            all.insert(all.end(), std::make_move_iterator(group.begin()),
                       std::make_move_iterator(group.end()));
        }
        // The checks that others build on run first; a group keeps the
        // order of its rows.
        std::stable_sort(all.begin(), all.end(), [](const Check &a, const Check &b) {
            return position(kRunOrder, a.group) < position(kRunOrder, b.group);
        });
        // Looked at after the sort, since the run order decides what comes first: a check in
        // direct that needs one in chains is refused here.
        const std::vector<std::string> problems = dependencyProblems(all);
        if (!problems.empty())
            throw std::logic_error("the table of checks is faulty: " + work::joined(problems));
        return all;
    }();
    return table;
}

// An empty string means that the check may run; otherwise it is the reason for withholding it. The
// PIN pad needs both options, and a missing --allow-changes is named first.
std::string withheldBy(const Check &check, const Options &options)
{
    const std::string changesNeeded = "alters the card: needs --allow-changes";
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
    }
    return {};
}

} // namespace sscard::check
