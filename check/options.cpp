/*
 * Turns the command line into Options, or into a message and an exit status when no run should
 * start. parseCommandLine reads the arguments from left to right and returns at the first wrong
 * one, or at --help or --version, so whatever follows is not looked at. Values are checked as they
 * are read, by parseInt or in place, and errors go through usageError. The library path is filled
 * in last, from defaultLibrary, and only if none was given. Parsing uses getopt's global
 * variables, so two calls must not overlap.
 */
#include "options.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace sscard::check {

namespace {

// The help text lists this number among the exit statuses; the two must stay the same.
constexpr int kUsageError = 64;

// The defaults and exit statuses here are plain text, not taken from Options or the constants, so
// a change to either has to be made here as well.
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
            "Every output buffer is exactly its documented size and ends at a guard page:\n"
            "a write past it fails the check as \"wrote past the N-byte buffer\".\n"
            "\n"
            "Options:\n"
            "  --library PATH     the driver library to check (default: the one the bench\n"
            "                     was built with)\n"
            "  --card-type N      card type for the card functions: 1 contact, 2\n"
            "                     contactless, 3 both, contact first, 4 both, contactless\n"
            "                     first (default: 3)\n"
            "  --allow-changes    run the changes group: writes the card, debits 0.01,\n"
            "                     resets and unblocks the PIN\n"
            "  --pin-pad          in the changes group, also the functions that wait for a\n"
            "                     person at the PIN pad\n"
            "  --repeat N         calls of each read-only function in the timing group\n"
            "                     (default: 20)\n"
            "  --only GROUP,...   run only these groups: symbols, answers, reader, direct,\n"
            "                     chains, changes, timing\n"
            "  --timeout SECONDS  time limit of a driver call (default: 30; the PIN-pad\n"
            "                     checks at least 60)\n"
            "  --junit FILE       also write the report as JUnit XML\n"
            "  --json FILE        also write the report as JSON\n"
            "  --help             show this help and exit\n"
            "  --version          show the version and exit\n"
            "\n"
            "The environment is passed to the driver unchanged.\n"
            "\n"
            "Exit status:\n"
            "  0   every check passed or was skipped\n"
            "  1   a check failed\n"
            "  2   the library cannot be loaded\n"
            "  64  the command line is wrong\n"
            "  74  a report file cannot be written\n";
    return text.str();
}

// Accepts a whole decimal number from low to high and leaves value untouched on failure. low and
// high must themselves fit an int, or the cast at the end could change the number.
bool parseInt(const char *text, long low, long high, int &value)
{
    // strtol reports overflow only through errno and does not clear it on success, so an old value
    // would reject a good number.
    errno = 0;
    char *end = nullptr;
    const long number = std::strtol(text, &end, 10);
    // end == text catches text without digits, such as "", and *end catches a tail, as in "12x".
    // Leading blanks and a sign pass, as strtol allows them.
    if (errno != 0 || end == text || *end != '\0' || number < low || number > high)
        return false;
    value = static_cast<int>(number);
    return true;
}

// The empty options tell the caller to print the message and leave with the status.
Parsed usageError(const std::string &message)
{
    return {std::nullopt, "sscard-check: " + message + "\nTry 'sscard-check --help'.\n",
            kUsageError};
}

} // namespace

std::string defaultLibrary()
{
    // The program in the build tree checks the driver the build links; an
    // installed copy, never a build tree's, the driver installed with it.
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    // If the link cannot be read, the program's folder is unknown and the linked driver is the
    // fallback.
    if (error || self.parent_path() == std::filesystem::path(SSCARD_CHECK_BUILD_FOLDER))
        return SSCARD_CHECK_LINKED_DRIVER;
    // A relative SSCARD_CHECK_INSTALLED_DRIVER is taken from the program's own folder, not the
    // working directory, so the installed tree can be moved as a whole. lexically_normal folds
    // ".." by text alone: /opt/bin/../lib becomes /opt/lib, without a look at the disk.
    return (self.parent_path() / SSCARD_CHECK_INSTALLED_DRIVER).lexically_normal().string();
}

Parsed parseCommandLine(int argc, char **argv)
{
    enum Option {
        // Starting at 256 keeps these values clear of the characters ':' and '?', which
        // getopt_long returns for errors in the same int.
        Library = 256,
        CardType,
        AllowChanges,
        PinPad,
        Repeat,
        Only,
        Timeout,
        Junit,
        Json,
        Help,
        Version
    };
    const option longOptions[] = {{"library", required_argument, nullptr, Library},
                                  {"card-type", required_argument, nullptr, CardType},
                                  {"allow-changes", no_argument, nullptr, AllowChanges},
                                  {"pin-pad", no_argument, nullptr, PinPad},
                                  {"repeat", required_argument, nullptr, Repeat},
                                  {"only", required_argument, nullptr, Only},
                                  {"timeout", required_argument, nullptr, Timeout},
                                  {"junit", required_argument, nullptr, Junit},
                                  {"json", required_argument, nullptr, Json},
                                  {"help", no_argument, nullptr, Help},
                                  {"version", no_argument, nullptr, Version},
                                  {nullptr, 0, nullptr, 0}};
    Options options;
    // getopt keeps its place in globals: resetting optind lets the function be called again, and
    // opterr = 0 leaves the error messages to usageError.
    optind = 1;
    opterr = 0;
    for (;;) {
        // Read before the call because getopt_long moves optind on; the error cases below need the
        // argument as it was typed.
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
        case Repeat:
            if (!parseInt(optarg, 1, 1000000, options.repeat))
                return usageError("--repeat takes a count from 1, not '" + std::string(optarg) +
                                  "'");
            break;
        case Only: {
            std::istringstream groups(optarg);
            // An empty name between commas, as in "reader,,timing", is an unknown group and is
            // refused, while a trailing comma yields no further name. Repeated --only options add
            // up.
            for (std::string group; std::getline(groups, group, ',');) {
                bool known = false;
                for (const std::string &name : kGroups)
                    known = known || name == group;
                if (!known)
                    return usageError("--only: no group '" + group + "'");
                options.only.insert(group);
            }
            // Reached with an empty value, for which getline gives no group at all; an empty set
            // must not pass for a choice.
            if (options.only.empty())
                return usageError("--only needs at least one group");
            break;
        }
        case Timeout: {
            char *end = nullptr;
            const double seconds = std::strtod(optarg, &end);
            // strtod also reads "inf" and "nan", so isfinite is needed next to the range test. The
            // upper bound of 86400 s is one day and keeps the product below well within range.
            if (end == optarg || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
                seconds > 86400)
                return usageError("--timeout takes seconds above 0, not '" + std::string(optarg) +
                                  "'");
            // Fractions are kept to the nearest millisecond: 0.25 becomes 250 ms and 1.5 becomes
            // 1500 ms.
            options.timeout = std::chrono::milliseconds(std::llround(seconds * 1000));
            break;
        }
        case Junit:
            options.junitFile = optarg;
            break;
        case Json:
            options.jsonFile = optarg;
            break;
        case Help:
            // Status 0 with no options makes the caller print to standard output instead of
            // standard error.
            return {std::nullopt, helpText(), 0};
        case Version:
            return {std::nullopt, "sscard-check " SSCARD_CHECK_VERSION "\n", 0};
        case ':':
            return usageError("option '" + std::string(argv[previous]) + "' needs a value");
        default:
            return usageError("unknown option '" + std::string(argv[previous]) + "'");
        }
    }
    // The '+' stops getopt_long at the first argument that is no option, so a stray word ends up
    // here, even with valid options after it.
    if (optind < argc)
        return usageError("unexpected argument '" + std::string(argv[optind]) + "'");
    // An explicit but empty --library value gets the default too.
    if (options.library.empty())
        options.library = defaultLibrary();
    return {options, {}, 0};
}

} // namespace sscard::check
