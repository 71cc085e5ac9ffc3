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
    // kind as in isolation.h's kind namespace; function the driver function
    // at fault, when one is.
    // status: the failure status the function answered, when that is the
    // fault (the run reports one status of one function once).
    [[noreturn]] void fail(const std::string &reason, const char *kind = kind::kWrongAnswer,
                           std::optional<contract::Id> function = std::nullopt,
                           std::optional<int> status = std::nullopt);
    // A verdict on a part of the check, reported as a check of its own.
    void report(const std::string &name, Outcome outcome, const std::string &reason,
                const nlohmann::json &measurements = nullptr, const char *kind = nullptr,
                std::optional<contract::Id> function = std::nullopt,
                std::optional<int> status = std::nullopt);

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

    // Where the driver's calls are marked, for another Driver of the check.
    Channel &channel() { return channel_; }

    // What the answers used broke of the contract, for the verdict.
    const std::vector<std::string> &answerFaults() const { return answerFaults_; }
    // Whether an answer of function that the check used broke the contract.
    bool usedFaultyAnswerOf(contract::Id function) const
    {
        return std::find(faultyFunctions_.begin(), faultyFunctions_.end(), function) !=
               faultyFunctions_.end();
    }

private:
    Channel &channel_;
    std::vector<std::string> answerFaults_;
    std::vector<contract::Id> faultyFunctions_;
};

// What a check needs the tester's leave for, beyond reading the card.
enum class Permission {
    None,
    Changes,             // it alters the card: --allow-changes
    PinPad,              // it waits for a person at the PIN pad: --allow-changes and --pin-pad
    CardMoves,           // a person takes the card out and puts it back: --interactive
    CardMovesAndChanges, // the same, and it alters the card: --interactive, --allow-changes
    Duration,            // it runs for as long as it is told: --duration
    Threads,             // it calls from as many threads as it is told: --threads
};

// A row of the table, written with the names of its fields:
//   {.group = "reader", .name = "power on", .dependsOn = {kNeedsOpenReader}, .work = powerOn}
// A new check is its work and its row, both in the file of its group.
struct Check
{
    std::string group;
    std::string name;
    // The keys ("group/name") of the checks that must have passed, when they
    // ran; each names a check that runs before this one.
    std::vector<std::string> dependsOn = {};
    std::function<void(Context &)> work = {};
    // Functions that wait for a person get at least this time limit.
    std::chrono::milliseconds minimumLimit = {};
    Permission needs = Permission::None;
    // The verdicts the check gives under names of their own, in report
    // order: the run reports each of them, whatever the driver does.
    std::vector<std::string> parts = {};

    std::string key() const { return group + "/" + name; }
};

// Every check, in the order they run: the checks others build on first, the
// report's order kept within a group.  Throws std::logic_error naming the
// fault when the table's dependencies do not hold (see dependencyProblems).
const std::vector<Check> &checks();

// The faults of a table in the order it runs, one line each: a group that is
// none of kGroups, two checks of one key, a dependency that names no check
// or one that does not run before it.  None for a sound table.
std::vector<std::string> dependencyProblems(const std::vector<Check> &table);

// Why the options keep the check from running; empty when they let it run.
std::string withheldBy(const Check &check, const Options &options);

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
