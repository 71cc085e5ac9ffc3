// sscard-check: a conformance run of a libSSCardDriver.so on the reader and
// card in front of it, with a report for people and for CI.
#include "baseline.h"
#include "options.h"
#include "report.h"
#include "runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

namespace {

constexpr int kChecksFailed = 1;
constexpr int kCannotLoad = 2;
constexpr int kCannotReadBaseline = 66;
constexpr int kCannotWrite = 74;

// Empties a report file before the first check, so that a run a driver
// ends early leaves no earlier run's report in its place, and tells a path
// that cannot be written before the run, not after it.
bool empty(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::cerr << "sscard-check: cannot write " << path << ": " << std::strerror(errno) << "\n";
        return false;
    }
    ::close(fd);
    return true;
}

// The whole report or none: written beside the file, then renamed over it.
bool writeFile(const std::string &path, const std::string &content)
{
    const std::string temporary = path + ".part";
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << content;
    file.close();
    if (!file || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::cerr << "sscard-check: cannot write " << path << "\n";
        std::remove(temporary.c_str());
        return false;
    }
    return true;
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
            return kCannotReadBaseline;
        }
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
