#include "options.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "drivercontract.h"
#include "masking.h"

namespace sscard::check {

namespace {

constexpr int kUsageError = 64;

std::string helpText()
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
            "Options:\n"
            "  --library PATH     the driver library to check (default: the one the bench\n"
            "                     was built with)\n"
            "  --card-type N      card type for the card functions: 1 contact, 2\n"
            "                     contactless, 3 both, contact first, 4 both, contactless\n"
            "                     first (default: 3)\n"
            "  --allow-changes    run the changes group: writes the card back, debits\n"
            "                     0.01, resets the PIN (iReloadPIN) and unblocks it\n"
            "                     (iUnblockPIN), directly and as chains\n"
            "  --pin-pad          with --allow-changes, also the functions that wait for a\n"
            "                     person at the PIN pad, and the pad's own time limit\n"
            "                     (3 s: type nothing at its last prompt)\n"
            "  --interactive      run the removal group: a person at the reader takes the\n"
            "                     card out during a read and a debit, and puts it back,\n"
            "                     when the checker says so on standard error (the debit\n"
            "                     with --allow-changes); the --deadline grows by 4 min\n"
            "  --check-info TEXT  the check information (\"identification code|card\n"
            "                     number|\") to use in place of the basic information's\n"
            "  --repeat N         calls of each read-only function in the timing group\n"
            "                     (default: 20)\n"
            "  --max-ms [FUNCTION=]N  the median a timed function may take, in ms\n"
            "                     (default: 1000; repeat the option for more functions)\n"
            "  --only GROUP,...   run only these groups: symbols, answers, reader, direct,\n"
            "                     chains, changes, timing, removal (the others are\n"
            "                     reported skipped)\n"
            "  --timeout SECONDS  time limit of a driver call (default: 30, at least\n"
            "                     0.001; the PIN-pad checks at least 60)\n"
            "  --deadline SECONDS time limit of the whole run (default: 600)\n"
            "  --memory-limit MIB address space of each check's process (default: 1024)\n"
            "  --show-cardholder-data  show the card's data in the reports as the driver\n"
            "                     answered it (default: masked, shape kept: 9 a digit,\n"
            "                     A a letter, * any other character)\n"
            "  --junit FILE       also write the report as JUnit XML\n"
            "  --json FILE        also write the report as JSON\n"
            "  --duration TIME    a soak run: the read-only calls that need no card data\n"
            "                     repeated for TIME (90s, 30m, 8h), memory, file\n"
            "                     descriptors, threads, failures and latency sampled;\n"
            "                     the --deadline grows by TIME\n"
            "  --threads N        the same read-only calls from N threads at once (2 to\n"
            "                     64), then from two processes at once, each answer\n"
            "                     compared with the answer of a call made alone\n"
            "  --baseline FILE    compare this run with an earlier --json report: its\n"
            "                     regressions, fixes, new and removed checks and timing\n"
            "                     shifts after the checks, and in the JSON report\n"
            "  --help             show this help and exit\n"
            "  --version          show the version and exit\n"
            "\n"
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
            "The environment is passed to the driver unchanged, but for the driver's\n"
            "folder put first in LD_LIBRARY_PATH, so that the libraries it needs from\n"
            "its own folder are found, as the bench finds them.\n"
            "\n"
            "Exit status:\n"
            "  0   every check passed or was skipped\n"
            "  1   a check failed, the deadline passed, or a check regressed against\n"
            "      the --baseline report\n"
            "  2   the library cannot be loaded\n"
            "  64  the command line is wrong\n"
            "  66  the --baseline report cannot be read\n"
            "  74  a report file cannot be written\n";
    return text.str();
}

bool parseInt(const char *text, long low, long high, int &value)
{
    errno = 0;
    char *end = nullptr;
    const long number = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || number < low || number > high)
        return false;
    value = static_cast<int>(number);
    return true;
}

bool parseNumber(const char *text, double &value)
{
    char *end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(value);
}

// "90s", "30m", "8h" or plain seconds, from 1 s to 7 days.
std::optional<std::chrono::milliseconds> parseDuration(const std::string &text)
{
    if (text.empty())
        return std::nullopt;
    double unit = 1;
    std::string number = text;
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
    if (!parseNumber(number.c_str(), value) || value * unit < 1 || value * unit > 7 * 86400)
        return std::nullopt;
    return std::chrono::milliseconds(std::llround(value * unit * 1000));
}

Parsed usageError(const std::string &message)
{
    return {std::nullopt, "sscard-check: " + message + "\nTry 'sscard-check --help'.\n",
            kUsageError};
}

// The command line as the report shows it: the check information is the
// cardholder's, masked unless the tester asked to see it.
std::vector<std::string> reportedArguments(int argc, char **argv, bool showCardholderData)
{
    const std::string option = "--check-info";
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (!showCardholderData) {
            if (i > 1 && arguments.back() == option)
                argument = kit::maskCardholderData(argument);
            else if (argument.rfind(option + "=", 0) == 0)
                argument =
                    option + "=" + kit::maskCardholderData(argument.substr(option.size() + 1));
        }
        arguments.push_back(std::move(argument));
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
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::filesystem::path folder =
        error ? std::filesystem::path(SSCARD_CHECK_INSTALLED_BINDIR) : self.parent_path();
    std::ifstream buildTreeDriver(folder / "sscard-check.driver");
    std::string linked;
    if (std::getline(buildTreeDriver, linked) && !linked.empty())
        return linked;
    return (folder / SSCARD_CHECK_INSTALLED_DRIVER).lexically_normal().string();
}

Parsed parseCommandLine(int argc, char **argv)
{
    enum Option {
        Library = 256,
        CardType,
        AllowChanges,
        PinPad,
        Interactive,
        Repeat,
        Only,
        Timeout,
        Junit,
        Json,
        Deadline,
        MaxMs,
        MemoryLimit,
        CheckInfo,
        ShowCardholderData,
        Baseline,
        Duration,
        Threads,
        Help,
        Version
    };
    const option longOptions[] = {
        {"library", required_argument, nullptr, Library},
        {"card-type", required_argument, nullptr, CardType},
        {"allow-changes", no_argument, nullptr, AllowChanges},
        {"pin-pad", no_argument, nullptr, PinPad},
        {"interactive", no_argument, nullptr, Interactive},
        {"repeat", required_argument, nullptr, Repeat},
        {"only", required_argument, nullptr, Only},
        {"timeout", required_argument, nullptr, Timeout},
        {"junit", required_argument, nullptr, Junit},
        {"json", required_argument, nullptr, Json},
        {"deadline", required_argument, nullptr, Deadline},
        {"max-ms", required_argument, nullptr, MaxMs},
        {"memory-limit", required_argument, nullptr, MemoryLimit},
        {"check-info", required_argument, nullptr, CheckInfo},
        {"show-cardholder-data", no_argument, nullptr, ShowCardholderData},
        {"baseline", required_argument, nullptr, Baseline},
        {"duration", required_argument, nullptr, Duration},
        {"threads", required_argument, nullptr, Threads},
        {"help", no_argument, nullptr, Help},
        {"version", no_argument, nullptr, Version},
        {nullptr, 0, nullptr, 0}};
    Options options;
    optind = 1;
    opterr = 0;
    for (;;) {
        const int previous = optind;
        // '+': no reordering, so argv[previous] is the option just read; ':'
        // tells a missing value (':') from an unknown option ('?').
        const int option = getopt_long(argc, argv, "+:", longOptions, nullptr);
        if (option == -1)
            break;
        switch (option) {
        case Library:
            options.library = optarg;
            break;
        case CardType:
            if (!parseInt(optarg, 1, 4, options.cardType))
                return usageError("--card-type takes 1, 2, 3 or 4, not '" + std::string(optarg) +
                                  "'");
            break;
        case AllowChanges:
            options.allowChanges = true;
            break;
        case PinPad:
            options.pinPad = true;
            break;
        case Interactive:
            options.interactive = true;
            break;
        case Repeat:
            if (!parseInt(optarg, 1, 1000000, options.repeat))
                return usageError("--repeat takes a count from 1, not '" + std::string(optarg) +
                                  "'");
            break;
        case Only: {
            std::istringstream groups(optarg);
            for (std::string group; std::getline(groups, group, ',');) {
                bool known = false;
                for (const std::string &name : kGroups)
                    known = known || name == group;
                if (!known)
                    return usageError("--only: no group '" + group + "'");
                options.only.insert(group);
            }
            if (options.only.empty())
                return usageError("--only needs at least one group");
            break;
        }
        case Timeout:
        case Deadline: {
            const char *name = option == Timeout ? "--timeout" : "--deadline";
            double seconds = 0;
            if (!parseNumber(optarg, seconds) || seconds < 0.001 || seconds > 86400)
                return usageError(std::string(name) + " takes seconds from 0.001 to 86400, not '" +
                                  optarg + "'");
            (option == Timeout ? options.timeout : options.deadline) =
                std::chrono::milliseconds(std::llround(seconds * 1000));
            break;
        }
        case MaxMs: {
            const std::string value = optarg;
            const std::size_t equals = value.find('=');
            const std::string function = equals == std::string::npos ? "" : value.substr(0, equals);
            double ms = 0;
            if (!parseNumber(value.c_str() + (equals == std::string::npos ? 0 : equals + 1), ms) ||
                ms <= 0)
                return usageError("--max-ms takes milliseconds above 0, or FUNCTION=N, not '" +
                                  value + "'");
            if (function.empty())
                options.maxMs = ms;
            else if (contract::find(function) == nullptr)
                return usageError("--max-ms: no driver function '" + function + "'");
            else
                options.maxMsByFunction[function] = ms;
            break;
        }
        case MemoryLimit: {
            int mebibytes = 0;
            if (!parseInt(optarg, 16, 1 << 20, mebibytes))
                return usageError("--memory-limit takes MiB from 16, not '" + std::string(optarg) +
                                  "'");
            options.memoryLimitMiB = static_cast<std::size_t>(mebibytes);
            break;
        }
        case CheckInfo:
            options.checkInfo = optarg;
            if (options.checkInfo.empty())
                return usageError("--check-info needs a text");
            break;
        case ShowCardholderData:
            options.showCardholderData = true;
            break;
        case Baseline:
            options.baselineFile = optarg;
            break;
        case Duration: {
            const std::optional<std::chrono::milliseconds> duration = parseDuration(optarg);
            if (!duration)
                return usageError("--duration takes a time such as 90s, 30m or 8h, up to 7 days, "
                                  "not '" +
                                  std::string(optarg) + "'");
            options.duration = *duration;
            break;
        }
        case Threads:
            if (!parseInt(optarg, 2, 64, options.threads))
                return usageError("--threads takes a count from 2 to 64, not '" +
                                  std::string(optarg) + "'");
            break;
        case Junit:
            options.junitFile = optarg;
            break;
        case Json:
            options.jsonFile = optarg;
            break;
        case Help:
            return {std::nullopt, helpText(), 0};
        case Version:
            return {std::nullopt, "sscard-check " SSCARD_CHECK_VERSION "\n", 0};
        case ':':
            return usageError("option '" + std::string(argv[previous]) + "' needs a value");
        default:
            return usageError("unknown option '" + std::string(argv[previous]) + "'");
        }
    }
    if (optind < argc)
        return usageError("unexpected argument '" + std::string(argv[optind]) + "'");
    // Options that would test nothing are refused, not run as a pass.
    if (!options.allowChanges && options.only == std::set<std::string>{"changes"})
        return usageError("--only changes tests nothing without --allow-changes");
    if (!options.interactive && options.only == std::set<std::string>{"removal"})
        return usageError("--only removal tests nothing without --interactive");
    if (options.pinPad && !options.allowChanges)
        return usageError("--pin-pad tests nothing without --allow-changes: the PIN-pad "
                          "checks alter the card");
    if (options.library.empty())
        options.library = defaultLibrary();
    options.deadline += options.duration;
    if (options.interactive)
        options.deadline += kCardMovesWaited * kCardMoveWait;
    options.arguments = reportedArguments(argc, argv, options.showCardholderData);
    return {options, {}, 0};
}

} // namespace sscard::check
