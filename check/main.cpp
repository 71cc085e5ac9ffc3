// sscard-check: a conformance run of a libSSCardDriver.so on the reader and
// card in front of it, with a report for people and for CI.
#include "options.h"
#include "report.h"
#include "runner.h"

#include <cstdio>
#include <fstream>
#include <iostream>

namespace {

constexpr int kChecksFailed = 1;
constexpr int kCannotLoad = 2;
constexpr int kCannotWrite = 74;

bool writeFile(const std::string &path, const std::string &content)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    file.close();
    if (!file) {
        std::cerr << "sscard-check: cannot write " << path << "\n";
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
    try {
        const Run run = runChecks(options);
        bool written = true;
        if (!options.junitFile.empty())
            written = writeFile(options.junitFile, formatJUnit(run.report)) && written;
        if (!options.jsonFile.empty())
            written = writeFile(options.jsonFile, toJson(run.report).dump(2) + "\n") && written;
        if (run.loadFailure) {
            std::cerr << "sscard-check: cannot load " << options.library << ": " << *run.loadFailure
                      << "\n";
            return kCannotLoad;
        }
        std::cout << formatText(run.report) << std::flush;
        if (!written)
            return kCannotWrite;
        return run.report.count(Outcome::Fail) > 0 ? kChecksFailed : 0;
    } catch (const std::exception &error) {
        std::cerr << "sscard-check: " << error.what() << "\n";
        return kCannotWrite;
    }
}
