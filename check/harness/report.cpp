/*
 * Renders a finished Report as plain text, JUnit XML or a JSON value, without changing it. The
 * text form walks the results once and prints a heading whenever the group changes. The XML and
 * JSON forms first take the list of groups, then go through all results again for each group. All
 * three rely on the results being stored group by group, and share the same counts and outcome
 * names, so their totals agree.
 */
#include "report.h"

#include "utf8.h"

#include <cctype>
#include <cstdio>
#include <sstream>

namespace sscard::check {

namespace {

// The lower-case names are part of the JSON report, and outcomeWord derives the readable ones from
// them. The empty string is only reached by a value that matches none of the cases.
const char *outcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Pass:
        return "pass";
    case Outcome::Fail:
        return "fail";
    case Outcome::Skip:
        return "skip";
    }
    return "";
}

// PASS, FAIL or SKIP: the readable report's word for what JSON spells in lower case.
std::string outcomeWord(Outcome outcome)
{
    std::string word = outcomeName(outcome);
    // toupper is undefined for negative values, which a plain char may hold, so each character
    // goes through unsigned char first.
    for (char &c : word)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return word;
}

// Three decimals, for the time attributes of the XML: 1.23456 becomes "1.235". JSON gets the
// unrounded number instead.
std::string seconds(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// The groups that have results, in report order.
std::vector<std::string> groupsOf(const Report &report)
{
    std::vector<std::string> groups;
    // Compares with the last group only, which is enough while equal groups stand together.
    // Results in the order a, b, a would list a twice, and the XML and JSON forms would then write
    // all of its checks twice.
    for (const Result &result : report.results)
        if (groups.empty() || groups.back() != result.group)
            groups.push_back(result.group);
    return groups;
}

std::string summary(const Report &report)
{
    return std::to_string(report.count(Outcome::Pass)) + " passed, " +
           std::to_string(report.count(Outcome::Fail)) + " failed, " +
           std::to_string(report.count(Outcome::Skip)) + " skipped";
}

} // namespace

// Counts afresh on each call, so the numbers always fit the current results and there is no
// counter to keep up to date.
int Report::count(Outcome outcome) const
{
    int count = 0;
    for (const Result &result : results)
        count += result.outcome == outcome ? 1 : 0;
    return count;
}

std::string formatText(const Report &report)
{
    std::ostringstream text;
    text << "Checking " << report.library << " (card type " << report.cardType << ")\n"
         << identityText(report.identity);
    if (report.cardholderDataShown)
        text << "The cardholder's data is shown as the driver answered it "
                "(--show-cardholder-data).\n";
    // Starts empty, so the first named group differs from it and gets its heading, with a blank
    // line before it.
    std::string group;
    for (const Result &result : report.results) {
        if (result.group != group) {
            group = result.group;
            text << "\n" << group << "\n";
        }
        text << "  " << outcomeWord(result.outcome) << "  " << result.name;
        // The colon is written only with a reason, so a plain pass ends after its name.
        if (!result.reason.empty())
            text << ": " << result.reason;
        text << "\n";
    }
    text << "\n" << summary(report) << "\n";
    return text.str();
}

std::string xmlEscape(const std::string &text)
{
    std::string escaped;
    // The loop header doesn't advance i: each branch moves on by what it consumed, and a new
    // branch has to do the same or the loop won't end.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = kit::utf8::sequenceLength(text, i);
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // A byte that starts no valid sequence is replaced alone and the scan resumes at the very
        // next byte, so one broken byte doesn't swallow the good text after it.
        if (length == 0) {
            escaped += "\xEF\xBF\xBD"; // U+FFFD
            ++i;
            continue;
        }
        // U+FFFE and U+FFFF are no characters XML 1.0 allows.
        if (length == 3 && text.compare(i, 2, "\xEF\xBF") == 0 &&
            (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
            escaped += "\xEF\xBF\xBD";
            i += length;
            continue;
        }
        // Longer sequences hold no markup and are copied whole; the switch below sees single bytes
        // only.
        if (length > 1) {
            escaped.append(text, i, length);
            i += length;
            continue;
        }
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&apos;";
            break;
        // Tab, line feed and carriage return are written as references because an XML parser turns
        // the bare characters into spaces inside an attribute, where the reasons of failures and
        // skips are put.
        case '\t':
            escaped += "&#9;";
            break;
        case '\n':
            escaped += "&#10;";
            break;
        case '\r':
            escaped += "&#13;";
            break;
        default:
            if (c < 0x20 || c == 0x7F)
                escaped += "\xEF\xBF\xBD";
            else
                escaped += static_cast<char>(c);
        }
        ++i;
    }
    return escaped;
}

std::string formatJUnit(const Report &report)
{
    // The totals stand in attributes of the opening tag, so they have to be known before any test
    // case is written; the same holds for each suite below.
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<testsuites name=\"sscard-check\" tests=\"" << report.results.size() << "\" failures=\""
        << report.count(Outcome::Fail) << "\" skipped=\"" << report.count(Outcome::Skip)
        << "\" time=\"" << seconds(report.seconds) << "\">\n";
    const std::string cardholderData = report.cardholderDataShown ? "shown" : "masked";
    for (const std::string &group : groupsOf(report)) {
        // Summed for this group alone. The time adds up its checks, while the root element carries
        // the time of the whole report, so the suites need not add up to it.
        int tests = 0;
        int failures = 0;
        int skipped = 0;
        double time = 0;
        for (const Result &result : report.results) {
            if (result.group != group)
                continue;
            ++tests;
            failures += result.outcome == Outcome::Fail ? 1 : 0;
            skipped += result.outcome == Outcome::Skip ? 1 : 0;
            time += result.seconds;
        }
        xml << "  <testsuite name=\"" << xmlEscape(group) << "\" tests=\"" << tests
            << "\" failures=\"" << failures << "\" errors=\"0\" skipped=\"" << skipped
            << "\" time=\"" << seconds(time) << "\">\n"
            << "    <properties>\n      <property name=\"cardholderData\" value=\""
            << cardholderData << "\"/>\n";
        // Only the value is escaped; the name goes in as it is and so must contain no markup.
        for (const auto &[name, value] : identityProperties(report.identity))
            xml << "      <property name=\"" << name << "\" value=\"" << xmlEscape(value)
                << "\"/>\n";
        xml << "    </properties>\n";
        for (const Result &result : report.results) {
            if (result.group != group)
                continue;
            xml << "    <testcase classname=\"" << xmlEscape(group) << "\" name=\""
                << xmlEscape(result.name) << "\" time=\"" << seconds(result.seconds) << "\"";
            switch (result.outcome) {
            case Outcome::Pass:
                // A pass may carry a remark. It goes into system-out, as a test case that neither
                // failed nor was skipped has no message attribute to hold it.
                if (result.reason.empty())
                    xml << "/>\n";
                else
                    xml << ">\n      <system-out>" << xmlEscape(result.reason)
                        << "</system-out>\n    </testcase>\n";
                break;
            case Outcome::Fail:
                // The kind goes into type, so a dashboard can sort failures without reading the
                // message.
                xml << ">\n      <failure type=\"" << xmlEscape(result.fault.kind)
                    << "\" message=\"" << xmlEscape(result.reason) << "\"/>\n"
                    << "    </testcase>\n";
                break;
            case Outcome::Skip:
                xml << ">\n      <skipped message=\"" << xmlEscape(result.reason) << "\"/>\n"
                    << "    </testcase>\n";
                break;
            }
        }
        xml << "  </testsuite>\n";
    }
    xml << "</testsuites>\n";
    return xml.str();
}

nlohmann::json toJson(const Report &report)
{
    // Made an array from the start, so a report without results gives [] and not null.
    nlohmann::json groups = nlohmann::json::array();
    for (const std::string &group : groupsOf(report)) {
        nlohmann::json checks = nlohmann::json::array();
        for (const Result &result : report.results) {
            if (result.group != group)
                continue;
            // Strings go in as they are, since the library escapes them when the value is written
            // out.
            nlohmann::json check = {{"name", result.name},
                                    {"outcome", outcomeName(result.outcome)},
                                    {"reason", result.reason},
                                    {"seconds", result.seconds}};
            // Null is the default and means nothing was measured; the key is then left out, so a
            // reader has to test for it.
            if (!result.measurements.is_null())
                check["measurements"] = result.measurements;
            // The fault fields appear for failures only, and each further one only when it is
            // known. A size is written just with its buffer, as it would mean nothing alone.
            if (result.outcome == Outcome::Fail) {
                check["kind"] = result.fault.kind;
                if (!result.fault.function.empty())
                    check["function"] = result.fault.function;
                if (!result.fault.buffer.empty()) {
                    check["buffer"] = result.fault.buffer;
                    check["size"] = result.fault.size;
                }
                if (result.fault.overrunBytes > 0)
                    check["overrunBytes"] = result.fault.overrunBytes;
                // Tests whether a status is present, not its value, so a status of 0 would be
                // written too.
                if (result.fault.status)
                    check["status"] = *result.fault.status;
            }
            checks.push_back(std::move(check));
        }
        // Both inner pairs start with a string, so the library builds an object with two keys and
        // not an array of arrays. The checks are moved, as the next group starts a new array.
        groups.push_back({{"name", group}, {"checks", std::move(checks)}});
    }
    // The library name is fixed text plus the version macro, joined at compile time. The three
    // totals come from the same count the other forms use.
    return {{"checker", "sscard-check " SSCARD_CHECK_VERSION},
            {"library", report.library},
            {"identity", identityJson(report.identity)},
            {"cardType", report.cardType},
            {"cardholderData", report.cardholderDataShown ? "shown" : "masked"},
            {"seconds", report.seconds},
            {"groups", std::move(groups)},
            {"passed", report.count(Outcome::Pass)},
            {"failed", report.count(Outcome::Fail)},
            {"skipped", report.count(Outcome::Skip)}};
}

} // namespace sscard::check
