/*
 * Turns the command line into the settings of a run, or into a text to print with an exit status
 * when no run is to follow. parseCommandLine holds one Options value; optionTable binds each
 * option to a handler that writes straight into it, and kit::readOptions matches the arguments
 * against that table. A handler answers with an empty string to accept a value and with a message
 * to refuse it. Checks and sums that involve several options come after the whole line is read, so
 * the order of the options doesn't matter to them. The help is built from the same table.
 */
#include "options.h"

#include "identity.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <vector>

#include "drivercontract.h"
#include "masking.h"
#include "optiontable.h"

namespace sscard::check {

namespace {

// The exit status list inside helpText spells this number out by hand, so the two have to change
// together.
constexpr int kUsageError = 64;

// Where --help starts the descriptions of the options.
constexpr std::size_t kOptionColumn = 21;

// Joins fixed paragraphs around the part that is generated from the table. It only reads the table
// and runs no handler, so it can be called after the options have been read.
std::string helpText(const kit::OptionTable &table)
{
    std::ostringstream text;
    text << "Usage: sscard-check [OPTION]...\n"
            "Check a social-security card reader driver, libSSCardDriver.so, against its\n"
            "contract: load it, call its functions on the reader and card in front of it,\n"
            "and report call by call what it did wrong.\n"
            "\n"
            "Every check runs in a child process with a time limit, so a driver that\n"
            "crashes, hangs or ends the process fails that check and the run goes on.\n"
            "Every output buffer is exactly its documented size, followed by a 4 KiB\n"
            "guard zone and a page the process may not touch: a write past it is\n"
            "measured (\"wrote 3 bytes past the 1024-byte buffer\"), or stops the call.\n"
            "\n"
            "Options:\n";
    // Spellings, value names and descriptions come from the table that also drives the parsing, so
    // an option added to optionTable shows up here without an edit. The defaults and ranges quoted
    // in those descriptions are plain text, though, and have to be kept in step with Options and
    // the handlers.
    text << kit::describeOptions(table, kOptionColumn);
    text << "\n"
            "The report lists the same checks, in the same order, for every driver and\n"
            "every option set; what is not run is skipped with its reason. A fault of one\n"
            "function is one failure, with its kind (crash, time limit, exit, overrun,\n"
            "unterminated, invalid UTF-8, empty message, wrong status, wrong answer,\n"
            "missing symbol, left running, garbled message, not loaded); the checks it\n"
            "also broke are skipped and say \"see\" it. A function that crashed or hung\n"
            "is not called again. Each check's process leads a process group of its\n"
            "own: what a driver leaves running is ended and fails the check.\n"

            "\n"
            "The report files are emptied at the start and written whole at the end:\n"
            "a run that a driver ends early leaves them empty, never green.\n"
            "\n"
            "A driver runs in the checker's own process, so it can always lie about\n"
            "what it did: the checker is for faulty drivers, not hostile ones.\n"
            "\n"
            "The environment is passed to the driver unchanged.  The libraries the\n"
            "driver needs from its own folder are loaded from there in the check\n"
            "processes only; the checker's own are never looked for in that folder.\n"
            "\n"
            "Exit status:\n"
            "  0   every check passed or was skipped\n"
            "  1   a check failed, the deadline passed, or a check regressed against\n"
            "      the --baseline report\n"
            "  2   the library cannot be loaded\n"
            "  64  the command line is wrong\n"
            "  66  the --baseline report cannot be read, or the --library path is\n"
            "      not a regular file of at most 512 MiB or names no folder\n"
            "  74  a report file cannot be written\n";
    return text.str();
}

// Accepts a decimal number only if it fills the whole text and lies in low to high, both included.
// On failure value keeps what it had, so a field of Options can be passed directly.
bool parseInt(const char *text, long low, long high, int &value)
{
    // strtol reports overflow through errno and never clears it, so an error left by an earlier
    // call would otherwise refuse a good number.
    errno = 0;
    char *end = nullptr;
    const long number = std::strtol(text, &end, 10);
    // An end still at text means no digits were found, as with an empty value; a character left at
    // end refuses "3x". The range is compared as long, before the cast, so a number too big for
    // int cannot wrap into the allowed range.
    if (errno != 0 || end == text || *end != '\0' || number < low || number > high)
        return false;
    value = static_cast<int>(number);
    return true;
}

// Unlike parseInt this writes value even when it returns false, so callers hand it a local and
// copy the number on only after success.
bool parseNumber(const char *text, double &value)
{
    char *end = nullptr;
    value = std::strtod(text, &end);
    // strtod also reads "inf" and "nan", and answers infinity for a number too large for a double;
    // isfinite refuses all of these, so the callers' range checks compare real numbers only.
    return end != text && *end == '\0' && std::isfinite(value);
}

// "90s", "30m", "8h" or plain seconds, from 1 s to 7 days.
std::optional<std::chrono::milliseconds> parseDuration(const std::string &text)
{
    if (text.empty())
        return std::nullopt;
    // Seconds per unit. It stays 1 for a trailing 's' and for a text without a suffix, so "90s"
    // and "90" mean the same.
    double unit = 1;
    std::string number = text;
    // Only the last character is looked at, and it is cut off when it is a unit. Any other letter
    // stays in the number and makes parseNumber fail, and a lone "h" leaves an empty number, which
    // fails as well.
    switch (text.back()) {
    case 'h':
        unit = 3600;
        number.pop_back();
        break;
    case 'm':
        unit = 60;
        number.pop_back();
        break;
    case 's':
        number.pop_back();
        break;
    default:
        break;
    }
    double value = 0;
    // The limits apply to the product, not to the number typed: "0.5m" is 30 s and passes, "169h"
    // is 608400 s and exceeds the 604800 s of 7 days.
    if (!parseNumber(number.c_str(), value) || value * unit < 1 || value * unit > 7 * 86400)
        return std::nullopt;
    // Fractions survive down to a millisecond: "1.5m" gives 1.5 * 60 * 1000 = 90000 ms. The check
    // above keeps the product far inside the range of llround.
    return std::chrono::milliseconds(std::llround(value * unit * 1000));
}

// The first line of the file, or of standard input for "-", as far as a
// check information can reach; why on a failure.
std::string checkInfoFrom(const std::string &path, std::string &why)
{
    // The limit covers everything that is read, not just the first line: a short first line
    // followed by more than 64 KiB of other text is refused too.
    constexpr std::size_t kLimit = 64 * 1024;
    std::vector<unsigned char> bytes;
    if (path == "-") {
        // One byte more than allowed, so that input of exactly 65536 bytes can be told from longer
        // input without reading the rest of it.
        bytes.resize(kLimit + 1);
        std::size_t size = 0;
        // A pipe or a terminal may deliver the text in pieces, so reading goes on until the end of
        // input or until the buffer is full.
        while (size < bytes.size()) {
            const ssize_t count = ::read(STDIN_FILENO, bytes.data() + size, bytes.size() - size);
            // A signal that interrupts the read is no failure; the same piece is asked for again.
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0) {
                why = std::string("cannot read standard input: ") + std::strerror(errno);
                return {};
            }
            if (count == 0)
                break;
            size += static_cast<std::size_t>(count);
        }
        // Drops the unused tail of the buffer, whose zero bytes would otherwise count as text and
        // as size.
        bytes.resize(size);
    } else {
        why = readInputFile(path, kLimit, bytes);
        if (!why.empty())
            return {};
    }
    // Catches the extra byte read from standard input: a full buffer holds 65537 bytes.
    if (bytes.size() > kLimit) {
        why = "more than the 64 KiB a check information may have";
        return {};
    }
    std::string text(bytes.begin(), bytes.end());
    // Without a line break find gives npos, and substr then keeps the whole text.
    text = text.substr(0, text.find('\n'));
    // A file with CR LF line ends leaves the CR behind, which would otherwise become part of the
    // check information.
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    return text;
}

// Leaves the options empty, which is how the caller sees that no run is wanted, and points to
// --help after the message.
Parsed usageError(const std::string &message)
{
    return {std::nullopt, "sscard-check: " + message + "\nTry 'sscard-check --help'.\n",
            kUsageError};
}

// Every option of sscard-check: its spelling, its value, its line in --help
// and what it sets in the options; asked is told of --help (false) and
// --version (true).
kit::OptionTable optionTable(Options &options, const std::function<void(bool version)> &asked)
{
    // These three helpers make handlers that keep a reference to a field of options, so the table
    // must not be used after that Options is gone. The reference is to the field itself and stays
    // good after the helper returns.
    const auto flag = [](bool &field) {
        return [&field](const std::string &) {
            field = true;
            return std::string();
        };
    };
    const auto text = [](std::string &field) {
        return [&field](const std::string &value) {
            field = value;
            return std::string();
        };
    };
    // The name is passed in only for the refusal, so that --timeout and --deadline can share the
    // range and its wording.
    const auto seconds = [](const char *name, std::chrono::milliseconds &field) {
        return [name, &field](const std::string &value) {
            double number = 0;
            // The lower end is one millisecond, the smallest step the field can hold; "2.5"
            // becomes 2500 ms. The field is written only once the number has passed.
            if (!parseNumber(value.c_str(), number) || number < 0.001 || number > 86400)
                return std::string(name) + " takes seconds from 0.001 to 86400, not '" + value +
                       "'";
            field = std::chrono::milliseconds(std::llround(number * 1000));
            return std::string();
        };
    };
    return {
        {"--library", "PATH",
         "the driver library to check (default: the one the bench\n"
         "was built with)",
         text(options.library)},
        {"--card-type", "N",
         "card type for the card functions: 1 contact, 2\n"
         "contactless, 3 both, contact first, 4 both, contactless\n"
         "first (default: 3)",
         [&options](const std::string &value) {
             // parseInt writes the field itself, and only on success, so a refused value leaves
             // the default of 3.
             if (!parseInt(value.c_str(), 1, 4, options.cardType))
                 return "--card-type takes 1, 2, 3 or 4, not '" + value + "'";
             return std::string();
         }},
        {"--allow-changes", "",
         "run the changes group: writes the card back, debits\n"
         "0.01, resets the PIN (iReloadPIN) and unblocks it\n"
         "(iUnblockPIN), directly and as chains",
         flag(options.allowChanges)},
        {"--pin-pad", "",
         "with --allow-changes, also the functions that wait for a\n"
         "person at the PIN pad, and the pad's own time limit\n"
         "(3 s: type nothing at its last prompt)",
         flag(options.pinPad)},
        {"--interactive", "",
         "run the removal group: a person at the reader takes the\n"
         "card out during a read and a debit, and puts it back,\n"
         "when the checker says so on standard error (the debit\n"
         "with --allow-changes); the --deadline grows by 4 min",
         flag(options.interactive)},
        {"--check-info", "TEXT",
         "the check information (\"identification code|card\n"
         "number|\") to use in place of the basic information's",
         [&options](const std::string &value) {
             // Shares its field with --info-file, so when both are given the handler that runs
             // last decides.
             options.checkInfo = value;
             return value.empty() ? std::string("--check-info needs a text") : std::string();
         },
         false, true},
        {"--info-file", "FILE",
         "the --check-info text, the first line of FILE\n"
         "or of standard input for '-': a command line shows in\n"
         "every local user's ps, and the identification code and\n"
         "card number are cardholder data",
         [&options](const std::string &value) {
             std::string why;
             // An empty result has two meanings that why tells apart: the input could not be
             // taken, or its first line is empty. Both are refused, each with its own message.
             options.checkInfo = checkInfoFrom(value, why);
             if (!why.empty())
                 return "--info-file " + value + ": " + why;
             return options.checkInfo.empty() ? "--info-file " + value + " holds no text"
                                              : std::string();
         }},
        {"--repeat", "N",
         "calls of each read-only function in the timing group\n"
         "(default: 20)",
         [&options](const std::string &value) {
             if (!parseInt(value.c_str(), 1, 1000000, options.repeat))
                 return "--repeat takes a count from 1, not '" + value + "'";
             return std::string();
         }},
        {"--max-ms", "[FUNCTION=]N",
         "the median a timed function may take, in ms\n"
         "(default: 1000; repeat the option for more functions)",
         [&options](const std::string &value) {
             // Splits at the first '='. For "iReloadPIN=250" equals is 10, the function is the 10
             // characters before it and the number starts at 11; for "250" the function is empty
             // and the number starts at 0.
             const std::size_t equals = value.find('=');
             const std::string function =
                 equals == std::string::npos ? "" : value.substr(0, equals);
             double ms = 0;
             if (!parseNumber(value.c_str() + (equals == std::string::npos ? 0 : equals + 1), ms) ||
                 ms <= 0)
                 return "--max-ms takes milliseconds above 0, or FUNCTION=N, not '" + value + "'";
             // Without a name the general limit changes; with one, only a function the contract
             // knows is taken, so a misspelt name is reported and does not leave a limit that
             // nothing uses. Repeating a name replaces its earlier limit.
             if (function.empty())
                 options.maxMs = ms;
             else if (contract::find(function) == nullptr)
                 return "--max-ms: no driver function '" + function + "'";
             else
                 options.maxMsByFunction[function] = ms;
             return std::string();
         }},
        {"--only", "GROUP,...",
         "run only these groups: symbols, answers, reader, direct,\n"
         "chains, changes, timing, removal (the others are\n"
         "reported skipped)",
         [&options](const std::string &value) {
             // Names must match exactly, without blanks. "symbols,,timing" is refused for the
             // empty name in the middle, while a comma at the very end adds no name.
             std::istringstream groups(value);
             for (std::string group; std::getline(groups, group, ',');) {
                 bool known = false;
                 for (const std::string &name : kGroups)
                     known = known || name == group;
                 if (!known)
                     return "--only: no group '" + group + "'";
                 // The set collects the names, so a group named twice counts once and a second
                 // --only adds to the first.
                 options.only.insert(group);
             }
             // An empty set means every group to Options::runs, so a value that names none must
             // not slip through as a full run. The literal is wrapped in std::string because all
             // returns of the lambda need one type.
             if (options.only.empty())
                 return std::string("--only needs at least one group");
             return std::string();
         }},
        {"--timeout", "SECONDS",
         "time limit of a driver call (default: 30, at least\n"
         "0.001; the PIN-pad checks at least 60)",
         seconds("--timeout", options.timeout)},
        {"--deadline", "SECONDS", "time limit of the whole run (default: 600)",
         seconds("--deadline", options.deadline)},
        {"--memory-limit", "MIB", "address space of each check's process (default: 1024)",
         [&options](const std::string &value) {
             // parseInt fills an int while the field is a size_t, hence the local. The top of the
             // range, 1 << 20 MiB, is 1 TiB.
             int mebibytes = 0;
             if (!parseInt(value.c_str(), 16, 1 << 20, mebibytes))
                 return "--memory-limit takes MiB from 16, not '" + value + "'";
             options.memoryLimitMiB = static_cast<std::size_t>(mebibytes);
             return std::string();
         }},
        {"--show-cardholder-data", "",
         "show the card's data in the reports as the driver\n"
         "answered it (default: masked, shape kept: 9 a digit,\n"
         "A a letter, * any other character)",
         flag(options.showCardholderData)},
        {"--junit", "FILE", "also write the report as JUnit XML", text(options.junitFile)},
        {"--json", "FILE", "also write the report as JSON", text(options.jsonFile)},
        {"--duration", "TIME",
         "a soak run: the read-only calls that need no card data\n"
         "repeated for TIME (90s, 30m, 8h), memory, file\n"
         "descriptors, threads, failures and latency sampled;\n"
         "the --deadline grows by TIME",
         [&options](const std::string &value) {
             // The text must lie between 1 s and 7 days; no value comes back otherwise, and the
             // duration stays 0, which stands for no soak run.
             const std::optional<std::chrono::milliseconds> duration = parseDuration(value);
             if (!duration)
                 return "--duration takes a time such as 90s, 30m or 8h, up to 7 days, not '" +
                        value + "'";
             options.duration = *duration;
             return std::string();
         }},
        {"--threads", "N",
         "the same read-only calls from N threads at once (2 to\n"
         "64), then from two processes at once, each answer\n"
         "compared with the answer of a call made alone",
         [&options](const std::string &value) {
             // One thread is refused because the calls are meant to overlap; 0, the field's
             // default, can't be typed and stands for the option not being given.
             if (!parseInt(value.c_str(), 2, 64, options.threads))
                 return "--threads takes a count from 2 to 64, not '" + value + "'";
             return std::string();
         }},
        {"--baseline", "FILE",
         "compare this run with an earlier --json report: its\n"
         "regressions, fixes, new and removed checks and timing\n"
         "shifts after the checks, and in the JSON report",
         text(options.baselineFile)},
        {"--help", "", "show this help and exit",
         [asked](const std::string &) {
             // The handler holds its own copy of asked: the function object parseCommandLine
             // passes in is a temporary that is gone before the table is used.
             asked(false);
             return std::string();
         },
         true},
        {"--version", "", "show the version and exit",
         [asked](const std::string &) {
             asked(true);
             return std::string();
         },
         true},
    };
}

// The command line as the report shows it: the check information is the
// cardholder's, masked unless the tester asked to see it.
std::vector<std::string> reportedArguments(int argc, char **argv, bool showCardholderData,
                                           const std::vector<kit::OptionsRead::Place> &cardholder)
{
    // Skips the program's name, so argv[n] ends up at index n - 1. That needs an argc of at least
    // 1.
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (!showCardholderData)
        for (const kit::OptionsRead::Place &place : cardholder) {
            // place.argument counts as argv does, hence the - 1.
            std::string &argument = arguments[static_cast<std::size_t>(place.argument - 1)];
            // Only the value is masked, so the option stays readable: in "--check-info=AB12" with
            // offset 13 the first 13 characters are kept and just "AB12" is replaced.
            argument = argument.substr(0, place.offset) +
                       kit::maskCardholderData(argument.substr(place.offset));
        }
    return arguments;
}

} // namespace

std::string defaultLibrary()
{
    // The program in the build tree checks the driver the build links, which
    // the build names in a file beside the program; an installed copy, never
    // a build tree's, the driver installed with it. No folder of the build is
    // compiled in, so two builds from two checkouts make the same program.
    std::error_code error;
    // On Linux this link names the running executable whatever folder or PATH entry it was started
    // from. If it can't be read, the installed folder fixed at build time takes its place.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::filesystem::path folder =
        error ? std::filesystem::path(SSCARD_CHECK_INSTALLED_BINDIR) : self.parent_path();
    // A missing file is no error here: the stream then fails, getline with it, and the installed
    // driver is chosen. So is it when the first line is empty.
    std::ifstream buildTreeDriver(folder / "sscard-check.driver");
    std::string linked;
    if (std::getline(buildTreeDriver, linked) && !linked.empty())
        return linked;
    // Folds parts such as ".." by text alone, without asking the file system, so a path comes back
    // even when no such file exists.
    return (folder / SSCARD_CHECK_INSTALLED_DRIVER).lexically_normal().string();
}

Parsed parseCommandLine(int argc, char **argv)
{
    // Has to be declared before the table and outlive it, because the handlers write into it.
    Options options;
    enum class Request { Run, Help, Version } request = Request::Run;
    const kit::OptionTable table = optionTable(options, [&request](bool version) {
        request = version ? Request::Version : Request::Help;
    });
    const kit::OptionsRead read = kit::readOptions(table, argc, argv, kit::OptionSpelling::Long);
    // The first thing looked at, since after a fault the options may be only partly set.
    switch (read.fault) {
    case kit::OptionsRead::Fault::None:
        break;
    case kit::OptionsRead::Fault::NeedsValue:
        return usageError("option '" + read.argument + "' needs a value");
    case kit::OptionsRead::Fault::Unknown:
        return usageError("unknown option '" + read.argument + "'");
    case kit::OptionsRead::Fault::Refused:
        return usageError(read.refusal);
    }
    // Help and version come before the checks below, so they are answered even when the options
    // given beside them would be refused.
    if (request == Request::Help)
        return {std::nullopt, helpText(table), 0};
    if (request == Request::Version)
        return {std::nullopt, "sscard-check " SSCARD_CHECK_VERSION "\n", 0};
    // next is the first argument that wasn't taken as an option or its value; the program has no
    // use for such arguments.
    if (read.next < argc)
        return usageError("unexpected argument '" + std::string(argv[read.next]) + "'");
    // Options that would test nothing are refused, not run as a pass.
    if (!options.allowChanges && options.only == std::set<std::string>{"changes"})
        return usageError("--only changes tests nothing without --allow-changes");
    // The comparison is with the exact set: "--only removal,timing" passes without --interactive,
    // as timing still has something to run.
    if (!options.interactive && options.only == std::set<std::string>{"removal"})
        return usageError("--only removal tests nothing without --interactive");
    if (options.pinPad && !options.allowChanges)
        return usageError("--pin-pad tests nothing without --allow-changes: the PIN-pad "
                          "checks alter the card");
    // Looked up only when needed, so a given --library never depends on the program's folder.
    if (options.library.empty())
        options.library = defaultLibrary();
    // Added after all options are read, so --deadline and --duration may come in either order.
    // With the default of 600 s, "--duration 30m" gives 2400 s; without a soak run 0 is added.
    options.deadline += options.duration;
    if (options.interactive)
        options.deadline += kCardMovesWaited * kCardMoveWait;
    // Has to wait until the whole line is read, as --show-cardholder-data may follow the value it
    // uncovers.
    options.arguments =
        reportedArguments(argc, argv, options.showCardholderData, read.cardholderValues);
    return {options, {}, 0};
}

} // namespace sscard::check
