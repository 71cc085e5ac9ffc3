#include "runner.h"

#include "driver.h"
#include "isolation.h"

#include <algorithm>
#include <chrono>
#include <map>

namespace sscard::check {

namespace {

using contract::Id;

// A group missing from the order gets order.size() and so sorts after the known ones.
std::size_t position(const std::vector<std::string> &order, const std::string &group)
{
    return static_cast<std::size_t>(std::find(order.begin(), order.end(), group) - order.begin());
}

Outcome outcomeOf(const std::string &name)
{
    return name == "pass" ? Outcome::Pass : name == "fail" ? Outcome::Fail : Outcome::Skip;
}

// What the answers of each function did wrong, over the whole run.
struct AnswerLedger
{
    std::array<int, contract::kFunctionCount> calls{};
    std::array<std::vector<std::string>, contract::kFunctionCount> problems;

    void add(Id id, const std::string &problem)
    {
        std::vector<std::string> &known = problems[static_cast<std::size_t>(id)];
        if (std::find(known.begin(), known.end(), problem) == known.end())
            known.push_back(problem);
    }

    void take(const ChildOutcome &outcome)
    {
        for (std::size_t i = 0; i < calls.size(); ++i)
            calls[i] += outcome.calls[i];
        for (const nlohmann::json &message : outcome.messages)
            if (message.contains("answer"))
                if (const contract::Function *function =
                        contract::find(message["answer"]["function"].get<std::string>()))
                    add(function->id, message["answer"]["problem"].get<std::string>());
        if (!outcome.overrun.empty() && outcome.failedFunction)
            add(*outcome.failedFunction, outcome.overrun);
    }

    std::vector<Result> results() const
    {
        std::vector<Result> results;
        for (const contract::Function &function : contract::functions()) {
            const std::size_t i = static_cast<std::size_t>(function.id);
            const contract::Parameter *buffer = function.answerBuffer();
            if (buffer == nullptr || (calls[i] == 0 && problems[i].empty()))
                continue;
            Result result{"answers", std::string(function.name), Outcome::Pass};
            if (problems[i].empty()) {
                const std::string size = std::to_string(buffer->size);
                result.reason =
                    std::to_string(calls[i]) + (calls[i] == 1 ? " call, " : " calls, ") +
                    (buffer->kind == contract::Kind::BytesOut
                         ? "every length within the " + size + "-byte buffer"
                         : "every answer terminated within " + size + " bytes and valid UTF-8");
                if (function.isCardFunction())
                    result.reason += ", every failure with a message";
            } else {
                result.outcome = Outcome::Fail;
                for (const std::string &problem : problems[i])
                    result.reason += (result.reason.empty() ? "" : "; ") + problem;
            }
            results.push_back(std::move(result));
        }
        return results;
    }
};

// Meant for outcomes other than Pass, since anything but Fail reads as skipped.
std::string neededText(const std::string &dependency, Outcome outcome)
{
    return "needs " + dependency + ", which " +
           (outcome == Outcome::Fail ? "failed" : "was skipped");
}

} // namespace

Run runChecks(const Options &options)
{
    const auto started = std::chrono::steady_clock::now();
    Run run;
    run.report.library = options.library;
    run.report.cardType = options.cardType;
    Isolation isolation;
    std::vector<Result> results;
    AnswerLedger ledger;

    // Loading first, alone: a library that does not load, or crashes or
    // hangs while it loads, ends the run.
    const ChildOutcome load = isolation.run(options.timeout, [&](Channel &channel) {
        try {
            const Driver driver(options.library, channel);
            nlohmann::json missing = nlohmann::json::array();
            for (const contract::Function &function : contract::functions())
                if (!driver.exports(function.id))
                    missing.push_back(function.name);
            channel.send({{"missing", missing}});
        } catch (const LoadError &error) {
            channel.send({{"loadError", error.what()}});
        }
    });
    for (const nlohmann::json &message : load.messages)
        if (message.contains("loadError"))
            run.loadFailure = message["loadError"].get<std::string>();
    if (!load.finished)
        run.loadFailure = load.failure;
    if (run.loadFailure) {
        run.report.results.push_back(
            {"symbols", "load", Outcome::Fail, *run.loadFailure, load.elapsed.count()});
        return run;
    }
    if (options.runs("symbols")) {
        Result exports{"symbols", "exports", Outcome::Pass, {}, load.elapsed.count()};
        std::vector<std::string> missing;
        for (const nlohmann::json &message : load.messages)
            if (message.contains("missing"))
                missing = message["missing"].get<std::vector<std::string>>();
        if (missing.empty()) {
            exports.reason =
                "all " + std::to_string(contract::kFunctionCount) + " functions exported";
        } else {
            exports.outcome = Outcome::Fail;
            exports.reason = std::to_string(missing.size()) + " of " +
                             std::to_string(contract::kFunctionCount) + " functions missing:";
            for (const std::string &name : missing)
                exports.reason += " " + name;
        }
        results.push_back(std::move(exports));
    }

    std::map<std::string, Outcome> outcomes;
    for (const Check &check : checks()) {
        if (!options.runs(check.group))
            continue;
        const std::string key = check.key();
        Result result{check.group, check.name, Outcome::Skip};
        std::string unmet;
        for (const std::string &dependency : check.dependsOn) {
            const auto found = outcomes.find(dependency);
            if (found != outcomes.end() && found->second != Outcome::Pass && unmet.empty())
                unmet = neededText(dependency, found->second);
        }
        const std::string withheld = withheldBy(check, options);
        if (!withheld.empty() || !unmet.empty()) {
            result.reason = withheld.empty() ? unmet : withheld;
            outcomes[key] = Outcome::Skip;
            results.push_back(std::move(result));
            continue;
        }
        const ChildOutcome outcome =
            isolation.run(std::max(options.timeout, check.minimumLimit), [&](Channel &channel) {
                Driver driver(options.library, channel);
                Context context(driver, options, channel);
                perform(check, context);
            });
        ledger.take(outcome);
        std::vector<Result> verdicts;
        for (const nlohmann::json &message : outcome.messages) {
            if (!message.contains("verdict"))
                continue;
            const nlohmann::json &verdict = message["verdict"];
            verdicts.push_back({check.group, verdict.value("name", check.name),
                                outcomeOf(verdict["outcome"].get<std::string>()),
                                verdict["reason"].get<std::string>(), 0,
                                verdict.value("measurements", nlohmann::json())});
        }
        if (!outcome.finished)
            verdicts.push_back({check.group, check.name, Outcome::Fail, outcome.failure});
        else if (verdicts.empty())
            verdicts.push_back({check.group, check.name, Outcome::Fail, "gave no verdict"});
        // The verdicts of one child share its time.
        for (Result &verdict : verdicts)
            verdict.seconds = outcome.elapsed.count() / static_cast<double>(verdicts.size());
        Outcome overall = Outcome::Pass;
        for (const Result &verdict : verdicts)
            if (verdict.outcome == Outcome::Fail ||
                (verdict.outcome == Outcome::Skip && overall == Outcome::Pass))
                overall = verdict.outcome;
        outcomes[key] = overall;
        results.insert(results.end(), verdicts.begin(), verdicts.end());
    }
    if (options.runs("answers")) {
        const std::vector<Result> answers = ledger.results();
        results.insert(results.end(), answers.begin(), answers.end());
    }

    std::stable_sort(results.begin(), results.end(), [](const Result &a, const Result &b) {
        return position(kGroups, a.group) < position(kGroups, b.group);
    });
    run.report.results = std::move(results);
    run.report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return run;
}

} // namespace sscard::check
