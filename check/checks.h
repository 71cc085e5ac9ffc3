// The checks, as a table: each one a group, a name, the checks whose data
// it needs, and the work its child process does.
#pragma once

#include "driver.h"
#include "options.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sscard::check {

enum class Outcome { Pass, Fail, Skip };

// A check's child: the driver, the options, and where its verdicts go.
class Context
{
public:
    Context(Driver &driver, const Options &options, Channel &channel);

    Driver &driver;
    const Options &options;

    // The verdict on the check itself.
    void pass(const std::string &detail = {});
    void skip(const std::string &why);
    // kind as in isolation.h's kind namespace; function the driver function
    // at fault, when one is.
    [[noreturn]] void fail(const std::string &reason, const char *kind = kind::kWrongAnswer,
                           std::optional<contract::Id> function = std::nullopt);
    // A verdict on a part of the check, reported as a check of its own.
    void report(const std::string &name, Outcome outcome, const std::string &reason,
                const nlohmann::json &measurements = nullptr, const char *kind = nullptr,
                std::optional<contract::Id> function = std::nullopt);

    // The answer, when it succeeded; otherwise the check fails with what
    // was asked and what came back.  An answer that breaks the contract
    // (see the answers group) is used as far as it goes, and the verdict
    // says so.
    Answer must(Answer answer, const std::string &asked);
    // Passes when the answer is a failure with a message.
    void mustRefuse(const Answer &answer);

    std::string basicInformation();
    // "identification code|card number|": from --check-info, or else from
    // the basic information; without either the check is skipped.
    std::string checkInformation();
    // The same, or nullopt with why it is not to be had.
    std::optional<std::string> checkInformationIfAny(std::string &why);
    std::int64_t openReader();
    // The seat the card type points at: for types 3 and 4 the first of the
    // two CPU seats, in the type's order, that has a card.
    std::uint8_t cardSeat(std::int64_t handle);

    // What the answers used broke of the contract, for the verdict.
    const std::vector<std::string> &answerFaults() const { return m_answerFaults; }
    // Whether an answer of function that the check used broke the contract.
    bool usedFaultyAnswerOf(contract::Id function) const
    {
        return std::find(m_faultyFunctions.begin(), m_faultyFunctions.end(), function) !=
               m_faultyFunctions.end();
    }

private:
    Channel &m_channel;
    std::vector<std::string> m_answerFaults;
    std::vector<contract::Id> m_faultyFunctions;
};

struct Check
{
    std::string group;
    std::string name;
    // "group/name" of the checks whose data this one needs: when one of
    // them did not pass, this one is skipped and says why.
    std::vector<std::string> needs = {};
    std::function<void(Context &)> work;
    // Functions that wait for a person get at least this time limit.
    std::chrono::milliseconds minimumLimit = {};
    // When not allowed by the options, skipped with skipUnless as the reason.
    bool allowed = true;
    std::string skipUnless = {};
    // The verdicts the check gives under names of their own, in report
    // order: the run reports each of them, whatever the driver does.
    std::vector<std::string> parts = {};
};

std::vector<Check> checks(const Options &options);

// Runs the check's work in the child and reports its verdict: a failed
// expectation fails it, a function the library lacks or that broke in an
// earlier check skips it.
void perform(const Check &check, Context &context);

// Fields each followed by '|'; text after the last bar is no field.
std::vector<std::string> barFields(const std::string &text);

// The text with one character changed: the first hexadecimal digit turned
// into another one, or else the first character into 'X'.
std::string changeOneCharacter(std::string text);

// The functions the timing group measures, in report order.
const std::vector<contract::Id> &timedFunctions();

} // namespace sscard::check
