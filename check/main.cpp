// sscard-check: a conformance run of a libSSCardDriver.so on the reader and
// card in front of it, with a report for people and for CI.
#include "baseline.h"
#include "identity.h"
#include "options.h"
#include "ownfile.h"
#include "report.h"
#include "runner.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

namespace {

constexpr int kChecksFailed = 1;
constexpr int kCannotLoad = 2;
constexpr int kCannotReadInput = 66;
constexpr int kCannotWrite = 74;

// /dev/stdout and /dev/stderr are links (to /proc/self/fd/1 and 2), which a
// report path never follows: a report so named goes to the checker's own
// stream, whatever that is (a pipe, a terminal, a file).  -1 for any other.
int standardStream(const std::string &path)
{
    if (path == "/dev/stdout")
        return STDOUT_FILENO;
    if (path == "/dev/stderr")
        return STDERR_FILENO;
    return -1;
}

// The whole report or none, in a new file of the operator's own renamed over
// the path (kit::replaceOwnFile says what is refused).
bool writeFile(const std::string &path, const std::string &content)
{
    if (const int stream = standardStream(path); stream >= 0) {
        std::ostream &out = stream == STDOUT_FILENO ? std::cout : std::cerr;
        out << content << std::flush;
        if (out)
            return true;
        std::cerr << "sscard-check: cannot write " << path << "\n";
        return false;
    }
    const sscard::kit::OwnFile placed = sscard::kit::replaceOwnFile(path, content);
    if (placed.refused()) {
        std::cerr << "sscard-check: cannot write " << path << ": "
                  << sscard::kit::refusalText(placed) << "\n";
        return false;
    }
    return true;
}

// An empty report in place of each before the first check, so that a run a
// driver ends early leaves no earlier run's report in its place, and a path
// that cannot be written is told before the run, not after it.
bool empty(const std::string &path)
{
    return standardStream(path) >= 0 || writeFile(path, {});
}

} // namespace

int main(int argc, char **argv)
{
    using namespace sscard::check;
    const Parsed parsed = parseCommandLine(argc, argv);
    if (!parsed.options) {
        (parsed.exitStatus == 0 ? std::cout : std::cerr) << parsed.message;
        return parsed.exitStatus;
    }
    const Options &options = *parsed.options;
    for (const std::string *path : {&options.junitFile, &options.jsonFile})
        if (!path->empty() && !empty(*path))
            return kCannotWrite;
    std::optional<nlohmann::json> baseline;
    if (!options.baselineFile.empty()) {
        try {
            baseline = readBaseline(options.baselineFile);
        } catch (const BaselineError &error) {
            std::cerr << "sscard-check: --baseline: " << error.what() << "\n";
            return kCannotReadInput;
        }
    }
    if (const std::string why = libraryRefusal(options.library); !why.empty()) {
        std::cerr << "sscard-check: --library: " << options.library << ": " << why << "\n";
        return kCannotReadInput;
    }
    try {
        const Run run = runChecks(options);
        nlohmann::json json = toJson(run.report);
        if (baseline)
            json["comparison"] = compareReports(*baseline, json);
        bool written = true;
        if (!options.junitFile.empty())
            written = writeFile(options.junitFile, formatJUnit(run.report)) && written;
        if (!options.jsonFile.empty())
            written = writeFile(options.jsonFile,
                                json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
                                    "\n") &&
                      written;
        if (run.loadFailure) {
            std::cerr << "sscard-check: cannot load " << options.library << ": " << *run.loadFailure
                      << "\n";
            return kCannotLoad;
        }
        std::cout << formatText(run.report);
        if (baseline)
            std::cout << formatComparison(json["comparison"]);
        std::cout << std::flush;
        if (!written)
            return kCannotWrite;
        const bool regression = baseline && regressed(json["comparison"]);
        return run.report.count(Outcome::Fail) > 0 || regression ? kChecksFailed : 0;
    } catch (const std::exception &error) {
        std::cerr << "sscard-check: " << error.what() << "\n";
        return kCannotWrite;
    }
}
