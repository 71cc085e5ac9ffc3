#include "baseline.h"

#include "identity.h"

#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

namespace sscard::check {

namespace {

// A timing shift counts when the median moved by more than this factor and
// by more than this many milliseconds: a call that went from 20 µs to 50 µs
// is noise on a USB reader, one that went from 5 ms to 40 ms is not.
constexpr double kShiftFactor = 2.0;
constexpr double kShiftMs = 1.0;

// A check of a report, by "group/name", with the fields a comparison reads.
struct Entry
{
    std::string group;
    std::string name;
    nlohmann::json check;
};

std::string text(const nlohmann::json &object, const char *field)
{
    const auto found = object.find(field);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// The checks in report order; a report without its groups is none.
std::vector<Entry> entriesOf(const nlohmann::json &report)
{
    std::vector<Entry> entries;
    const auto groups = report.find("groups");
    if (groups == report.end() || !groups->is_array())
        return entries;
    for (const nlohmann::json &group : *groups) {
        if (!group.is_object() || !group.contains("checks") || !group["checks"].is_array())
            continue;
        for (const nlohmann::json &check : group["checks"])
            if (check.is_object())
                entries.push_back({text(group, "name"), text(check, "name"), check});
    }
    return entries;
}

// A check's outcome, and for a failure its kind and function.
nlohmann::json side(const nlohmann::json &check)
{
    nlohmann::json json = {{"outcome", text(check, "outcome")}};
    if (json["outcome"] == "fail") {
        json["kind"] = text(check, "kind");
        json["function"] = text(check, "function");
    }
    json["reason"] = text(check, "reason");
    return json;
}

std::optional<double> medianMs(const nlohmann::json &check)
{
    const auto measurements = check.find("measurements");
    if (measurements == check.end() || !measurements->is_object())
        return std::nullopt;
    const auto median = measurements->find("medianMs");
    if (median == measurements->end() || !median->is_number())
        return std::nullopt;
    return median->get<double>();
}

std::string milliseconds(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3g ms", value);
    return text;
}

std::string outcomeText(const nlohmann::json &side)
{
    const std::string outcome = text(side, "outcome");
    if (outcome == "pass")
        return "passed";
    if (outcome == "skip")
        return "skipped";
    std::string words = "failed (" + text(side, "kind");
    if (!text(side, "function").empty())
        words += " in " + text(side, "function");
    return words + ")";
}

} // namespace

nlohmann::json readBaseline(const std::string &path)
{
    std::vector<unsigned char> content;
    if (const std::string why = readInputFile(path, kBaselineLimit, content); !why.empty())
        throw BaselineError("cannot read " + path + ": " + why);
    nlohmann::json report = nlohmann::json::parse(content, nullptr, false);
    if (report.is_discarded())
        throw BaselineError(path + " is not JSON");
    if (!report.is_object() || !report.contains("groups") || !report["groups"].is_array())
        throw BaselineError(path + " is no sscard-check --json report: it has no groups");
    if (entriesOf(report).empty())
        throw BaselineError(path + " holds no checks");
    return report;
}

nlohmann::json compareReports(const nlohmann::json &before, const nlohmann::json &after)
{
    const std::vector<Entry> old = entriesOf(before);
    const std::vector<Entry> current = entriesOf(after);
    std::map<std::string, const Entry *> oldByKey;
    for (const Entry &entry : old)
        oldByKey.emplace(entry.group + "/" + entry.name, &entry);
    std::map<std::string, const Entry *> currentByKey;
    for (const Entry &entry : current)
        currentByKey.emplace(entry.group + "/" + entry.name, &entry);

    nlohmann::json regressions = nlohmann::json::array();
    nlohmann::json fixes = nlohmann::json::array();
    nlohmann::json added = nlohmann::json::array();
    nlohmann::json removed = nlohmann::json::array();
    nlohmann::json shifts = nlohmann::json::array();
    nlohmann::json nowSkipped = nlohmann::json::array();
    for (const Entry &now : current) {
        const auto found = oldByKey.find(now.group + "/" + now.name);
        const nlohmann::json afterSide = side(now.check);
        if (found == oldByKey.end()) {
            added.push_back({{"group", now.group}, {"name", now.name}, {"after", afterSide}});
            continue;
        }
        const nlohmann::json beforeSide = side(found->second->check);
        const nlohmann::json change = {
            {"group", now.group}, {"name", now.name}, {"before", beforeSide}, {"after", afterSide}};
        const std::string was = beforeSide["outcome"];
        const std::string is = afterSide["outcome"];
        if (is == "fail" && (was != "fail" || beforeSide["kind"] != afterSide["kind"] ||
                             beforeSide["function"] != afterSide["function"]))
            regressions.push_back(change);
        else if (was == "fail" && is == "pass")
            fixes.push_back(change);
        else if (was == "pass" && is == "skip")
            nowSkipped.push_back(change);

        const std::optional<double> oldMedian = medianMs(found->second->check);
        const std::optional<double> newMedian = medianMs(now.check);
        if (oldMedian && newMedian) {
            const double slower = *newMedian - *oldMedian;
            const bool shifted = (slower > kShiftMs && *newMedian > kShiftFactor * *oldMedian) ||
                                 (-slower > kShiftMs && *oldMedian > kShiftFactor * *newMedian);
            if (shifted)
                shifts.push_back({{"group", now.group},
                                  {"name", now.name},
                                  {"beforeMedianMs", *oldMedian},
                                  {"afterMedianMs", *newMedian},
                                  {"direction", slower > 0 ? "slower" : "faster"}});
        }
    }
    for (const Entry &was : old)
        if (currentByKey.count(was.group + "/" + was.name) == 0)
            removed.push_back(
                {{"group", was.group}, {"name", was.name}, {"before", side(was.check)}});

    const nlohmann::json oldIdentity = before.value("identity", nlohmann::json::object());
    const nlohmann::json newIdentity = after.value("identity", nlohmann::json::object());
    const auto sha256 = [](const nlohmann::json &identity) {
        return identity.is_object() && identity.contains("library") &&
                       identity["library"].is_object()
                   ? text(identity["library"], "sha256")
                   : std::string();
    };
    nlohmann::json baseline = {
        {"sha256", sha256(oldIdentity)},
        {"startTime", oldIdentity.is_object() ? text(oldIdentity, "startTime") : std::string()}};
    return {
        {"baseline", std::move(baseline)},
        {"sameLibrary", !sha256(oldIdentity).empty() && sha256(oldIdentity) == sha256(newIdentity)},
        {"regressions", std::move(regressions)},
        {"fixes", std::move(fixes)},
        {"nowSkipped", std::move(nowSkipped)},
        {"new", std::move(added)},
        {"removed", std::move(removed)},
        {"timingShifts", std::move(shifts)}};
}

bool regressed(const nlohmann::json &comparison)
{
    return !comparison.at("regressions").empty();
}

std::string formatComparison(const nlohmann::json &comparison)
{
    std::ostringstream out;
    const nlohmann::json &baseline = comparison["baseline"];
    out << "\ncompared with the baseline";
    if (!text(baseline, "startTime").empty())
        out << " of " << text(baseline, "startTime");
    out << ": "
        << (comparison["sameLibrary"].get<bool>() ? "the same library file"
                                                  : "another library file");
    if (!comparison["sameLibrary"].get<bool>() && !text(baseline, "sha256").empty())
        out << " (SHA-256 then " << text(baseline, "sha256") << ")";
    out << "\n";
    const auto changes = [&](const char *field, const char *word) {
        for (const nlohmann::json &change : comparison[field]) {
            out << "  " << word << "  " << text(change, "group") << "/" << text(change, "name")
                << ": " << outcomeText(change["before"]) << ", now "
                << outcomeText(change["after"]);
            if (!text(change["after"], "reason").empty())
                out << ": " << text(change["after"], "reason");
            out << "\n";
        }
    };
    changes("regressions", "REGRESSION");
    changes("fixes", "FIXED");
    changes("nowSkipped", "NOW SKIPPED");
    for (const nlohmann::json &check : comparison["new"])
        out << "  NEW  " << text(check, "group") << "/" << text(check, "name") << ": "
            << outcomeText(check["after"]) << "\n";
    for (const nlohmann::json &check : comparison["removed"])
        out << "  REMOVED  " << text(check, "group") << "/" << text(check, "name") << ": "
            << outcomeText(check["before"]) << " in the baseline\n";
    for (const nlohmann::json &shift : comparison["timingShifts"])
        out << "  " << (text(shift, "direction") == "slower" ? "SLOWER" : "FASTER") << "  "
            << text(shift, "group") << "/" << text(shift, "name") << ": median "
            << milliseconds(shift["beforeMedianMs"].get<double>()) << ", now "
            << milliseconds(shift["afterMedianMs"].get<double>()) << "\n";
    out << comparison["regressions"].size() << " regressed, " << comparison["fixes"].size()
        << " fixed, " << comparison["nowSkipped"].size() << " now skipped, "
        << comparison["new"].size() << " new, " << comparison["removed"].size() << " removed, "
        << comparison["timingShifts"].size() << " timing shifts\n";
    return out.str();
}

} // namespace sscard::check
