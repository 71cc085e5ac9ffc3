/*
 * Carries out one conformance run and turns what child processes report into sorted results.
 * Runner loads the library in a child of its own first, then takes the checks in list order:
 * runCheck decides whether a check may run, isolation_ performs it in a child, settle turns the
 * child's messages and its way of ending into verdicts, and ledger_ gathers faulty answers across
 * the checks. The maps in Runner carry state from one check to the next, so order matters:
 * outcomes_ holds back dependants, unusable_ keeps broken functions from being called again, and
 * statusFaults_ lets one testcase own a repeated fault. The answers results are drawn up last,
 * from the full ledger.
 */
#include "runner.h"

#include "answercheck.h"
#include "driver.h"
#include "isolation.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>

namespace sscard::check {

namespace {

using contract::Id;
using Clock = std::chrono::steady_clock;

// A group that is not in order gets order.size(), one past the last index, and so sorts after the
// known groups.
std::size_t position(const std::vector<std::string> &order, const std::string &group)
{
    return static_cast<std::size_t>(std::find(order.begin(), order.end(), group) - order.begin());
}

std::string functionName(Id id)
{
    return std::string(contract::function(id).name);
}

// The kind of a fault as the contract's answer check words it.
const char *kindOfProblem(const std::string &problem)
{
    // rfind with position 0 matches only at the start, so this tests a prefix: "wrote 70 bytes" is
    // an overrun, "it wrote 70 bytes" is not. The kinds hang on the wording of the answer check; a
    // problem reworded there falls through to kWrongAnswer.
    if (problem.rfind("wrote", 0) == 0)
        return kind::kOverrun;
    if (problem.rfind("no terminating zero", 0) == 0)
        return kind::kUnterminated;
    if (problem.rfind("invalid UTF-8", 0) == 0)
        return kind::kInvalidUtf8;
    if (problem.rfind("failure with an empty message", 0) == 0)
        return kind::kEmptyMessage;
    return kind::kWrongAnswer;
}

// Functions not to be called again, each with why and where it broke.
using Unusable = std::map<Id, std::string>;

// What the answers of each function did wrong, over the whole run: the
// answers group owns these faults, which the checks that met them only
// mention.
struct AnswerLedger
{
    // The three arrays are indexed by the numeric value of contract::Id, so each id must lie below
    // kFunctionCount.
    std::array<int, contract::kFunctionCount> calls{};
    std::array<std::vector<std::string>, contract::kFunctionCount> problems;
    std::array<std::size_t, contract::kFunctionCount> overrunBytes{};

    // Called once for each attempt at a check, so calls adds up over repeats too. Messages without
    // an answer object are passed over here, as are answers that name a function the contract does
    // not know or give no problem text.
    void take(const ChildOutcome &outcome)
    {
        for (std::size_t i = 0; i < calls.size(); ++i)
            calls[i] += outcome.calls[i];
        for (const nlohmann::json &message : outcome.messages) {
            const auto answer = message.find("answer");
            if (answer == message.end() || !answer->is_object())
                continue;
            const contract::Function *function =
                contract::find(answer->value("function", std::string()));
            const std::string problem = answer->value("problem", std::string());
            if (function == nullptr || problem.empty())
                continue;
            const std::size_t i = static_cast<std::size_t>(function->id);
            // The same problem met by several checks is kept once, so the joined reason in
            // results() does not repeat itself.
            if (std::find(problems[i].begin(), problems[i].end(), problem) == problems[i].end())
                problems[i].push_back(problem);
            const auto past = answer->find("overrunBytes");
            // The largest overrun seen is kept: 3, then 12, then 5 bytes past the end leave 12.
            if (past != answer->end() && past->is_number_unsigned())
                overrunBytes[i] = std::max(overrunBytes[i], past->get<std::size_t>());
        }
    }

    // Gives one result for each function that has an answer buffer; the others are left out. The
    // order of the tests is a ranking: a recorded problem fails the function even if it later
    // ended a process, and only a function without problems is skipped as broken, missing or not
    // called.
    std::vector<Result> results(const Unusable &unusable,
                                const std::vector<std::string> &missing) const
    {
        std::vector<Result> results;
        for (const contract::Function &function : contract::functions()) {
            const std::size_t i = static_cast<std::size_t>(function.id);
            const contract::Parameter *buffer = function.answerBuffer();
            if (buffer == nullptr)
                continue;
            const std::string name(function.name);
            Result result{"answers", name, Outcome::Pass};
            const std::string size = std::to_string(buffer->size);
            if (!problems[i].empty()) {
                result.outcome = Outcome::Fail;
                for (const std::string &problem : problems[i])
                    result.reason += (result.reason.empty() ? "" : "; ") + problem;
                // The reason joins all problems, but the fault holds a single kind, that of the
                // first problem recorded.
                result.fault = {kindOfProblem(problems[i].front()),
                                name,
                                std::string(buffer->name),
                                buffer->size,
                                overrunBytes[i],
                                std::nullopt};
            } else if (const auto broken = unusable.find(function.id); broken != unusable.end()) {
                result.outcome = Outcome::Skip;
                result.reason = "no answer to look at: " + broken->second;
            } else if (std::find(missing.begin(), missing.end(), name) != missing.end()) {
                result.outcome = Outcome::Skip;
                result.reason = "not exported: see symbols/exports";
            } else if (calls[i] == 0) {
                result.outcome = Outcome::Skip;
                result.reason = "no check called it in this run";
            } else {
                // Reached only with at least one call and no problem on record. For a text buffer
                // of 64 bytes and 20 calls this starts "20 calls, every answer terminated within
                // 64 bytes and valid UTF-8".
                result.reason =
                    std::to_string(calls[i]) + (calls[i] == 1 ? " call, " : " calls, ") +
                    (buffer->kind == contract::Kind::BytesOut
                         ? "every length within the " + size + "-byte buffer"
                         : "every answer terminated within " + size + " bytes and valid UTF-8");
                if (function.isCardFunction())
                    result.reason += ", every failure with a message";
            }
            results.push_back(std::move(result));
        }
        return results;
    }
};

// Any outcome but Fail reads as skipped, so callers must not pass Pass.
std::string neededText(const std::string &dependency, Outcome outcome)
{
    return "needs " + dependency + ", which " +
           (outcome == Outcome::Fail ? "failed" : "was skipped");
}

// The testcase names a check reports under.
std::vector<std::string> namesOf(const Check &check)
{
    return check.parts.empty() ? std::vector<std::string>{check.name} : check.parts;
}

// A verdict as the child sent it, or nullopt when the message is none a
// check of this one's sends.
std::optional<Result> verdictOf(const Check &check, const nlohmann::json &message)
{
    const auto verdict = message.find("verdict");
    if (verdict == message.end() || !verdict->is_object())
        return std::nullopt;
    // Tells a missing key from a wrong type: a missing one gives an empty string, which most
    // fields allow, while a value that is not a string gives nullopt and rejects the whole
    // verdict.
    const auto text = [&](const char *key) -> std::optional<std::string> {
        const auto value = verdict->find(key);
        if (value == verdict->end())
            return std::string();
        if (!value->is_string())
            return std::nullopt;
        return value->get<std::string>();
    };
    const std::optional<std::string> outcome = text("outcome");
    const std::optional<std::string> reason = text("reason");
    const std::optional<std::string> name = text("name");
    const std::optional<std::string> kindName = text("kind");
    const std::optional<std::string> function = text("function");
    if (!outcome || !reason || !name || !kindName || !function)
        return std::nullopt;
    const std::string testcase = name->empty() ? check.name : *name;
    const std::vector<std::string> names = namesOf(check);
    // A check can only report under its own testcase names. A verdict for another name is
    // rejected, and settle then counts it as garbled.
    if (std::find(names.begin(), names.end(), testcase) == names.end())
        return std::nullopt;
    Result result{check.group, testcase, Outcome::Pass, *reason};
    // An outcome that was left out arrives here as an empty string and matches none of the three
    // words, so the field is required in practice.
    if (*outcome == "fail")
        result.outcome = Outcome::Fail;
    else if (*outcome == "skip")
        result.outcome = Outcome::Skip;
    else if (*outcome != "pass")
        return std::nullopt;
    result.measurements = verdict->value("measurements", nlohmann::json());
    // The fault is read only for a failure; kind, function and status sent along with a pass or a
    // skip are dropped.
    if (result.outcome == Outcome::Fail) {
        result.fault = {
            kindName->empty() ? kind::kWrongAnswer : *kindName, *function, {}, 0, 0, std::nullopt};
        const auto status = verdict->find("status");
        // The status stays unset unless it is an integer. runCheck needs both it and the function
        // name to recognise a repeated failure.
        if (status != verdict->end() && status->is_number_integer())
            result.fault.status = status->get<int>();
    }
    return result;
}

// State of a single run. The options are held by reference and must outlive the object, and run()
// moves results_ out at its end, so an object serves for one call. started_ is taken at
// construction, so loading the library counts towards the deadline.
class Runner
{
public:
    explicit Runner(const Options &options)
        : options_(options)
        , isolation_(options.memoryLimitMiB * 1024 * 1024)
        , started_(Clock::now())
    {
    }

    Run run();

private:
    // Goes to zero and below once the deadline has passed, so callers must test or clamp it before
    // using it as a limit.
    std::chrono::milliseconds remaining() const
    {
        return options_.deadline -
               std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
    }
    // record: whether the checks that need this one hear of it.
    // "the run's deadline of 600 s (--deadline)"
    std::string deadlineText() const
    {
        // %g drops trailing zeros: 600000 ms reads "600" and 1500 ms reads "1.5".
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g",
                      static_cast<double>(options_.deadline.count()) / 1000.0);
        return std::string("the run's deadline of ") + seconds + " s (--deadline)";
    }
    void skipAll(const Check &check, const std::string &reason, bool record = true);
    void runCheck(const Check &check);
    // The child's outcome as the verdicts of the check's testcases.
    void settle(const Check &check, const ChildOutcome &outcome,
                std::map<std::string, Result> &verdicts);

    const Options &options_;
    Isolation isolation_;
    Clock::time_point started_;
    std::vector<Result> results_;
    // Keyed by Check::key(), the same text that dependsOn lists. A check without an entry does not
    // hold back its dependants.
    std::map<std::string, Outcome> outcomes_;
    // Filled by settle when a call ends the child. Each later Driver is given a copy, and the
    // ledger uses the text as a reason for skipping.
    Unusable unusable_;
    AnswerLedger ledger_;
    std::vector<std::string> missing_;
    std::string deadlineCheck_; // the check the deadline stopped, once it has
    // The testcase that first failed on each status of each function.
    std::map<std::pair<std::string, int>, std::string> statusFaults_;
};

// Pushes one skip for each testcase name, so the report has the same testcases whether or not a
// check ran. With record false no entry goes into outcomes_, and dependants run as if this check
// had not been listed.
void Runner::skipAll(const Check &check, const std::string &reason, bool record)
{
    for (const std::string &name : namesOf(check))
        results_.push_back({check.group, name, Outcome::Skip, reason});
    if (record)
        outcomes_[check.key()] = Outcome::Skip;
}

// Goes through the reasons not to run first, then makes one or more attempts, then turns the
// collected verdicts into results and an overall outcome for dependants. Each way out leaves one
// result for every name of the check.
void Runner::runCheck(const Check &check)
{
    const std::string key = check.key();
    if (!options_.runs(check.group))
        // A check whose group is left out holds no verdict on the driver:
        // those that need its data get it themselves.
        return skipAll(check, "not run: the group is not in --only", false);
    // This skip is recorded, unlike the one above, so checks that depend on a withheld check are
    // skipped as well.
    if (const std::string withheld = withheldBy(check, options_); !withheld.empty())
        return skipAll(check, withheld);
    for (const std::string &required : check.dependsOn) {
        const auto found = outcomes_.find(required);
        // A requirement with no entry is no obstacle. The list of checks must therefore put a
        // required check before its dependants, or they run without waiting for its verdict.
        if (found != outcomes_.end() && found->second != Outcome::Pass)
            return skipAll(check, neededText(required, found->second));
    }
    if (!deadlineCheck_.empty())
        return skipAll(check, "not run: the run's deadline passed: see " + deadlineCheck_);
    // The first check to find the time used up fails, so that the run as a whole does not pass;
    // deadlineCheck_ then makes later checks skip and point to it.
    if (remaining().count() <= 0) {
        deadlineCheck_ = key;
        const std::string reason = "not run: " + deadlineText() + " passed before this check";
        for (const std::string &name : namesOf(check)) {
            Result result{check.group, name, Outcome::Fail, reason};
            result.fault.kind = kind::kTimeLimit;
            results_.push_back(std::move(result));
        }
        outcomes_[key] = Outcome::Fail;
        return;
    }

    std::map<std::string, Result> verdicts;
    double seconds = 0;
    // A check with parts runs again without a function that crashed or hung
    // in it, so that the parts it did not reach are still judged.
    for (std::size_t attempt = 0; attempt <= contract::kFunctionCount; ++attempt) {
        // Copied afresh for each attempt, so it already holds the function that ended the one
        // before.
        const Unusable unusable = unusable_;
        // The check's own limit, cut to the time left in the run. With a timeout of 30 s, a
        // minimumLimit of 60 s and 45 s left, the limit is 45 s. The floor of 1 ms keeps it
        // positive when remaining() has run out in the meantime.
        const std::chrono::milliseconds limit =
            std::min(std::max(options_.timeout, check.minimumLimit),
                     std::max(remaining(), std::chrono::milliseconds(1)));
        ChildOutcome outcome = isolation_.run(limit, [&](Channel &channel) {
            Driver driver(options_.library, channel, unusable);
            Context context(driver, options_, channel);
            perform(check, context);
        });
        // A limit shorter than the check's own means the deadline stopped it. In the example
        // above, 45 s is below 60 s, so the failure names the deadline and this check becomes the
        // one later skips refer to.
        if (!outcome.finished && outcome.kind == kind::kTimeLimit &&
            limit < std::max(options_.timeout, check.minimumLimit)) {
            outcome.failure += ", when " + deadlineText() + " passed";
            deadlineCheck_ = key;
        }
        seconds += outcome.elapsed.count();
        ledger_.take(outcome);
        // Must be worked out before settle, which adds the failed function to unusable_ and would
        // make the count test false. verdicts holds only what earlier attempts judged: with 5
        // parts and 4 verdicts, 4 + 1 < 5 is false and there is no further attempt.
        const bool again = !outcome.finished && !check.parts.empty() && outcome.failedFunction &&
                           unusable_.count(*outcome.failedFunction) == 0 &&
                           verdicts.size() + 1 < check.parts.size();
        settle(check, outcome, verdicts);
        // Leaving here for lack of time can leave parts without a verdict; the loop over names
        // below fails those.
        if (!again || remaining().count() <= 0)
            break;
    }

    Outcome overall = Outcome::Pass;
    const std::vector<std::string> names = namesOf(check);
    for (const std::string &name : names) {
        auto found = verdicts.find(name);
        // Silence counts as a failure: a child that ran to its end without judging a testcase must
        // not look like a pass.
        if (found == verdicts.end()) {
            Result result{check.group, name, Outcome::Fail, "gave no verdict"};
            result.fault.kind = kind::kWrongAnswer;
            found = verdicts.emplace(name, std::move(result)).first;
        }
        Result &result = found->second;
        // A function that answers one failure status to every check fails
        // the first of them; the others point there.
        if (result.outcome == Outcome::Fail && result.fault.status &&
            !result.fault.function.empty()) {
            const auto fault = std::make_pair(result.fault.function, *result.fault.status);
            const auto owner = statusFaults_.find(fault);
            if (owner == statusFaults_.end()) {
                statusFaults_.emplace(fault, check.group + "/" + name);
            } else {
                result.outcome = Outcome::Skip;
                result.reason = "see " + owner->second + ": " + result.reason;
            }
        }
        // The verdicts of one check share its time.
        result.seconds = seconds / static_cast<double>(names.size());
        // Fail outranks Skip, and Skip outranks Pass, whatever the order of the parts: pass, skip,
        // fail, skip gives Fail.
        if (result.outcome == Outcome::Fail ||
            (result.outcome == Outcome::Skip && overall == Outcome::Pass))
            overall = result.outcome;
        results_.push_back(result);
    }
    outcomes_[key] = overall;
}

// Merges one attempt into verdicts, which runCheck keeps across attempts. The verdicts that were
// sent go in first; the failures drawn from how the child ended come after, so that failOwn can
// replace a pass or add to a failure already there.
void Runner::settle(const Check &check, const ChildOutcome &outcome,
                    std::map<std::string, Result> &verdicts)
{
    std::vector<std::string> garbled = outcome.garbled;
    std::map<std::string, Result> sent;
    for (const nlohmann::json &message : outcome.messages) {
        // Other messages, such as the answers that ledger_ reads, are no error and are passed
        // over.
        if (!message.contains("verdict"))
            continue;
        std::optional<Result> verdict = verdictOf(check, message);
        // Within one attempt the first verdict for a name counts, and a second one is treated as
        // garbled.
        if (!verdict || sent.count(verdict->name) > 0) {
            // The replace handler keeps dump from throwing on bytes that are not valid UTF-8; the
            // text is cut to 80 bytes for the report.
            garbled.push_back(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                  .substr(0, 80));
            continue;
        }
        sent.emplace(verdict->name, std::move(*verdict));
    }
    // A failure an earlier attempt found stands.
    for (auto &[name, verdict] : sent) {
        const auto earlier = verdicts.find(name);
        // A pass or skip from an earlier attempt gives way to the newer verdict, so only failures
        // last across attempts.
        if (earlier == verdicts.end() || earlier->second.outcome != Outcome::Fail)
            verdicts.insert_or_assign(name, std::move(verdict));
    }

    // The testcase the end of the child belongs to: the part of the function
    // it ended in, or else the check itself (its first part).
    const std::vector<std::string> names = namesOf(check);
    std::string own = names.front();
    if (outcome.failedFunction) {
        const std::string function = functionName(*outcome.failedFunction);
        if (std::find(names.begin(), names.end(), function) != names.end())
            own = function;
    }
    // Turns the own testcase into a failure whatever it was before. If it had already failed, the
    // reasons are joined as "first; second", but the fault is that of the latest call: a crash
    // that also left a process running ends with kind kLeftRunning.
    const auto failOwn = [&](const std::string &reason, const std::string &kindName,
                             Fault fault = {}) {
        Result result{check.group, own, Outcome::Fail, reason};
        fault.kind = kindName;
        result.fault = std::move(fault);
        const auto earlier = verdicts.find(own);
        if (earlier != verdicts.end() && earlier->second.outcome == Outcome::Fail)
            result.reason = earlier->second.reason + "; " + reason;
        verdicts.insert_or_assign(own, std::move(result));
    };

    if (!outcome.finished) {
        Fault fault;
        if (outcome.failedFunction) {
            const std::string function = functionName(*outcome.failedFunction);
            fault.function = function;
            if (outcome.overrunBufferSize) {
                fault.buffer = outcome.overrunBuffer;
                fault.size = *outcome.overrunBufferSize;
                // A crash in the fence page gives no exact length. The write got beyond the guard
                // bytes, so the count is set to one more than kGuardSize.
                fault.overrunBytes = kit::kGuardSize + 1;
            }
            // emplace keeps the first entry, so the text goes on pointing to the testcase where
            // the function first broke.
            unusable_.emplace(*outcome.failedFunction,
                              function + ", which ended the check's process (" + outcome.kind +
                                  "): see " + check.group + "/" + own);
        }
        failOwn(outcome.failure, outcome.kind, fault);
        // Parts not reached are skipped only when no driver call is to blame, since such a check
        // is not attempted again. With a known function they stay open, for the next attempt to
        // judge.
        for (const std::string &name : names)
            if (verdicts.count(name) == 0 && name != own && !outcome.failedFunction)
                verdicts.insert_or_assign(name,
                                          Result{check.group, name, Outcome::Skip,
                                                 "not reached: the check's process ended: see " +
                                                     check.group + "/" + own});
    }
    // Checked even when the child finished, so a testcase that passed still fails if its check
    // left processes behind.
    if (outcome.leftRunning > 0)
        failOwn("left " + std::to_string(outcome.leftRunning) +
                    (outcome.leftRunning == 1 ? " process" : " processes") +
                    " running, ended by the checker",
                kind::kLeftRunning);
    if (!garbled.empty())
        failOwn("the check's channel carried " + std::to_string(garbled.size()) +
                    (garbled.size() == 1 ? " line" : " lines") +
                    " that no check sends, the first: " + garbled.front(),
                kind::kGarbled);
}

// Loads the library in a child, reads the driver's texts, runs the checks, then adds the ledger's
// answers and sorts. A load failure does not cut the report short: every check still gets its
// testcases, as skips.
Run Runner::run()
{
    Run run;
    run.report.library = options_.library;
    run.report.cardType = options_.cardType;
    run.report.cardholderDataShown = options_.showCardholderData;
    Identity &identity = run.report.identity;
    identity.library = options_.library;
    identity.file = inspectLibraryFile(options_.library);
    identity.cardType = options_.cardType;
    identity.checker = "sscard-check " SSCARD_CHECK_VERSION;
    identity.arguments = options_.arguments;
    // Wall-clock time is for the report only. Durations come from the steady clock in started_,
    // which a change of the system time does not disturb.
    identity.startTime = utcTimestamp(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());

    // Loading first, alone: a library that does not load, or crashes or
    // hangs while it loads, ends the run.
    const ChildOutcome load =
        isolation_.run(std::min(options_.timeout, remaining()), [&](Channel &channel) {
            try {
                const Driver driver(options_.library, channel);
                nlohmann::json missing = nlohmann::json::array();
                for (const contract::Function &function : contract::functions())
                    if (!driver.exports(function.id))
                        missing.push_back(function.name);
                // The child's variables are lost when it ends, so both the missing names and the
                // text of a LoadError travel to the parent as messages.
                channel.send({{"missing", missing}});
            } catch (const LoadError &error) {
                channel.send({{"loadError", error.what()}});
            }
        });
    Result loaded{"symbols", "load", Outcome::Pass, "loaded", load.elapsed.count()};
    for (const nlohmann::json &message : load.messages) {
        if (message.contains("loadError") && message["loadError"].is_string())
            run.loadFailure = message["loadError"].get<std::string>();
        if (message.contains("missing") && message["missing"].is_array())
            for (const nlohmann::json &name : message["missing"])
                if (name.is_string() && contract::find(name.get<std::string>()))
                    missing_.push_back(name.get<std::string>());
    }
    // Set in advance for a library that reports a LoadError; a child that ended early puts its own
    // kind here instead. It has no bearing on a load that passes.
    loaded.fault.kind = "not loaded";
    if (!load.finished) {
        run.loadFailure = load.failure;
        loaded.fault.kind = load.kind;
    }
    if (run.loadFailure) {
        loaded.outcome = Outcome::Fail;
        loaded.reason = *run.loadFailure;
    }
    // Processes left behind fail symbols/load but do not set loadFailure, so the checks still run.
    if (load.leftRunning > 0 && !run.loadFailure) {
        loaded.outcome = Outcome::Fail;
        loaded.reason = "left " + std::to_string(load.leftRunning) +
                        " running while it loaded, ended by the checker";
        loaded.fault.kind = kind::kLeftRunning;
    }
    // This result and symbols/exports are added whatever --only says.
    results_.push_back(loaded);
    if (run.loadFailure)
        for (DriverText *text :
             {&identity.libraryInformation, &identity.readerVersion, &identity.deviceIdentifier})
            text->why = "the library did not load: see symbols/load";
    else
        readDriverTexts(isolation_, options_.library, std::min(options_.timeout, remaining()),
                        identity);

    Result exports{"symbols", "exports", Outcome::Pass, {}, 0};
    // Must be tested before missing_: after a failed load that list can be empty, which would
    // otherwise read as every function exported.
    if (run.loadFailure) {
        exports.outcome = Outcome::Skip;
        exports.reason = "the library did not load: see symbols/load";
    } else if (missing_.empty()) {
        exports.reason = "all " + std::to_string(contract::kFunctionCount) + " functions exported";
    } else {
        exports.outcome = Outcome::Fail;
        exports.reason = std::to_string(missing_.size()) + " of " +
                         std::to_string(contract::kFunctionCount) + " functions missing:";
        for (const std::string &name : missing_)
            exports.reason += " " + name;
        // The reason lists every missing name, the fault only the first.
        exports.fault = {kind::kMissingSymbol, missing_.front(), {}, 0, 0, std::nullopt};
    }
    results_.push_back(exports);

    for (const Check &check : checks()) {
        if (run.loadFailure)
            skipAll(check, "the library did not load: see symbols/load");
        else
            runCheck(check);
    }
    // Has to wait until the last check is done, since calls and problems grow with each attempt.
    std::vector<Result> answers = ledger_.results(unusable_, missing_);
    for (Result &answer : answers) {
        // Both cases replace the whole result, including a failure the ledger found, and keep only
        // the name.
        if (run.loadFailure)
            answer = {"answers", answer.name, Outcome::Skip,
                      "the library did not load: see symbols/load"};
        else if (!options_.runs("answers"))
            answer = {"answers", answer.name, Outcome::Skip, "not run: the group is not in --only"};
        results_.push_back(std::move(answer));
    }

    // The sort is stable, so results keep their running order within a group, while the answers,
    // added last, move to where kGroups lists them.
    std::stable_sort(results_.begin(), results_.end(), [](const Result &a, const Result &b) {
        return position(kGroups, a.group) < position(kGroups, b.group);
    });
    run.report.results = std::move(results_);
    run.report.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    return run;
}

} // namespace

// The display setting is made before the Runner exists, so it is in place before the first child
// starts.
Run runChecks(const Options &options)
{
    showCardholderData(options.showCardholderData);
    return Runner(options).run();
}

} // namespace sscard::check
