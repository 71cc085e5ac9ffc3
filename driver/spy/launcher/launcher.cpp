// sscard-spy: runs a program with the spy in front of the libSSCardDriver.so
// it would load.  The program's own loader, asked in list mode, says which
// library that is and under which name (libSSCardDriver.so.2 too); the
// program then runs with the spy's folder first in LD_LIBRARY_PATH
// (searched before any RUNPATH), a link of that name to the spy where the
// name is not the spy's own, and that library as the spy's target.  The
// loader is asked once more with that environment: a program whose driver
// would not be the spy (one that loads it by path, or whose RPATH comes
// first) is refused, so that nothing is said to be recorded that will not be.
#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "optiontable.h"
#include "ownfile.h"
#include "spyenvironment.h"

extern char **environ;

namespace {

constexpr char kDriverName[] = "libSSCardDriver.so";

// Where --help starts the descriptions of the options and of the
// environment.
constexpr std::size_t kOptionColumn = 26;
constexpr std::size_t kVariableColumn = 35;

std::string usage(const sscard::kit::OptionTable &table)
{
    using namespace sscard::spy;
    return "Usage: sscard-spy [OPTION]... [--] COMMAND [ARG...]\n"
           "Runs COMMAND with the driver spy in front of the libSSCardDriver.so it loads:\n"
           "every driver call is recorded with its inputs, answer, duration and the faults\n"
           "seen in the answer, and a summary per function is added when COMMAND ends.\n"
           "\n"
           "Options:\n" +
           sscard::kit::describeOptions(table, kOptionColumn) +
           "\n"
           "Notes:\n"
           "  Each call has a start line (\"→ function(inputs)\") before it is forwarded\n"
           "  and its line when it returns.  A call cut short by a fatal signal ends\n"
           "  \"crashed: SIGSEGV\", one in flight at SIGTERM, SIGINT or SIGHUP \"did not\n"
           "  return: ended by SIGTERM after N s\"; the summary follows, and COMMAND then\n"
           "  ends as it would have.  Killed with SIGKILL, the start line names the call.\n"
           "  PINs, PIN-pad entries and APDU data that may carry a PIN or key are never\n"
           "  recorded.  A record that cannot be written changes nothing in COMMAND: no\n"
           "  SIGPIPE reaches it, and a lost line is said once on standard error.\n"
           "\n"
           "Environment (set by sscard-spy, for the spy; read when it is used alone):\n" +
           sscard::kit::describeItems(
               {
                   {std::string(kTargetVariable) + "=LIB",
                    "the driver (default: the one beside the spy)"},
                   {std::string(kLogVariable) + "=FILE", "the record's file"},
                   {std::string(kFormatVariable) + "=" + kJsonLines, "JSON lines"},
                   {std::string(kDiffableVariable) + "=" + kSwitchOn, "the diffable form"},
                   {std::string(kCardholderDataVariable) + "=" + kShown,
                    "the cardholder's data in clear"},
                   {std::string(kIsolateVariable) + "=" + kSwitchOn,
                    "the driver in a host process of its own"},
                   {std::string(kCallTimeoutVariable) + "=SECONDS",
                    "the isolated call's time limit"},
               },
               kVariableColumn) +
           "\n"
           "Exit status:\n"
           "  N   COMMAND's own status, or the signal that ended it\n"
           "  2   sscard-spy cannot run COMMAND with the spy in front of its driver,\n"
           "      and says why\n";
}

struct Options
{
    std::string log;
    bool jsonl = false;
    bool diffable = false;
    bool showCardholderData = false;
    std::string target;
    bool isolate = false;
    std::string callTimeout;
    std::vector<char *> command;
};

// A line on standard error.  A reader that has gone (sscard-spy … 2>&1 |
// head) must not end sscard-spy by SIGPIPE before the program has run: the
// signal is held back for the write and taken back, and the mask the
// program inherits is left as it was.
void say(const std::string &line)
{
    sigset_t pipeSignal;
    sigset_t previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const std::string text = "sscard-spy: " + line + "\n";
    const bool broken = ::write(2, text.data(), text.size()) < 0 && errno == EPIPE;
    if (broken && !sigismember(&previous, SIGPIPE)) {
        const timespec none{};
        ::sigtimedwait(&pipeSignal, nullptr, &none);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

[[noreturn]] void fail(const std::string &message)
{
    say(message);
    std::exit(2);
}

bool isFile(const std::string &path)
{
    struct stat status
    {
    };
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string absolute(const std::string &path)
{
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr)
        return resolved;
    if (!path.empty() && path.front() == '/')
        return path;
    char here[PATH_MAX];
    if (::getcwd(here, sizeof here) == nullptr)
        fail("cannot find the current folder");
    return std::string(here) + "/" + path;
}

// path made absolute with its last name kept: a link there is the spy's to
// refuse, not to follow.
std::string absoluteEntry(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return absolute(".") + "/" + path;
    const std::string folder = absolute(slash == 0 ? "/" : path.substr(0, slash));
    return (folder == "/" ? "" : folder) + path.substr(slash);
}

std::string folderOf(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

// Every option of sscard-spy: its spelling, its value, its line in --help
// and what it sets in the options; asked is told of --help (false) and
// --version (true).
sscard::kit::OptionTable optionTable(Options &options,
                                     const std::function<void(bool version)> &asked)
{
    const auto flag = [](bool &field) {
        return [&field](const std::string &) {
            field = true;
            return std::string();
        };
    };
    const auto help = [asked](const std::string &) {
        asked(false);
        return std::string();
    };
    return {
        {"-o", "FILE",
         "append the record to FILE, a regular file, created\n"
         "readable by its owner only (default: standard error)",
         [&options](const std::string &value) {
             options.log = absoluteEntry(value);
             return std::string();
         }},
        {"--jsonl", "", "one JSON object per line", flag(options.jsonl)},
        {"--diffable", "",
         "no times, durations or thread numbers, and the\n"
         "summary's counts only: two runs compare with diff",
         flag(options.diffable)},
        {"--show-cardholder-data", "",
         "the cardholder's data in clear (masked to its shape\n"
         "by default); the record's first line says so, as\n"
         "does sscard-spy's line naming the record",
         flag(options.showCardholderData)},
        {"--target", "LIB",
         "forward to LIB instead of the driver COMMAND would\n"
         "load; libraries beside LIB are found",
         [&options](const std::string &value) {
             options.target = absolute(value);
             return std::string();
         }},
        {"--isolate", "",
         "run the driver in a host process of its own: a call\n"
         "in which the driver crashes or ends its process fails\n"
         "with status -9010 and a message naming the signal and\n"
         "the function, and the next call starts a fresh host\n"
         "(reader handles opened before are refused with -9012)",
         flag(options.isolate)},
        {"--call-timeout", "SECONDS",
         "with --isolate, a call that takes longer stops its\n"
         "host and fails with -9011 (default: no time limit)",
         [&options](const std::string &value) {
             options.callTimeout = value;
             char *end = nullptr;
             const double seconds = std::strtod(value.c_str(), &end);
             if (end == value.c_str() || *end != '\0' || !(seconds > 0) || seconds > 1e6)
                 return "--call-timeout needs a number of seconds above 0, not " + value;
             return std::string();
         }},
        {"--help", "", "show this help", help, true},
        {"-h", "", "", help, true},
        {"--version", "", "show the version",
         [asked](const std::string &) {
             asked(true);
             return std::string();
         },
         true},
    };
}

Options parse(int argc, char **argv)
{
    Options options;
    enum class Request { Run, Help, Version } request = Request::Run;
    const sscard::kit::OptionTable table = optionTable(options, [&request](bool version) {
        request = version ? Request::Version : Request::Help;
    });
    const sscard::kit::OptionsRead read =
        sscard::kit::readOptions(table, argc, argv, sscard::kit::OptionSpelling::Exact);
    switch (read.fault) {
    case sscard::kit::OptionsRead::Fault::None:
        break;
    case sscard::kit::OptionsRead::Fault::NeedsValue:
        fail(read.argument + " needs a value");
    case sscard::kit::OptionsRead::Fault::Unknown:
        std::cerr << usage(table) << std::flush;
        fail("unknown option " + read.argument);
    case sscard::kit::OptionsRead::Fault::Refused:
        fail(read.refusal);
    }
    if (request == Request::Help) {
        std::cout << usage(table);
        std::exit(0);
    }
    if (request == Request::Version) {
        std::cout << "sscard-spy " SSCARD_VERSION "\n";
        std::exit(0);
    }
    if (read.next >= argc) {
        std::cerr << usage(table) << std::flush;
        fail("no command given");
    }
    if (!options.callTimeout.empty() && !options.isolate)
        fail("--call-timeout needs --isolate: only a host process can be stopped");
    options.command.assign(argv + read.next, argv + argc);
    options.command.push_back(nullptr);
    return options;
}

// The spy's folder: beside the launcher in the build tree, under the
// library folder after installation.
std::string spyFolder()
{
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        fail("cannot find its own executable");
    const std::string binFolder = folderOf(std::string(self, std::size_t(length)));
    for (const char *relative : {SSCARD_SPY_BUILD_FOLDER, SSCARD_SPY_INSTALL_FOLDER}) {
        const std::string folder = binFolder + "/" + relative;
        if (isFile(folder + "/" + kDriverName))
            return absolute(folder);
    }
    fail("cannot find the spy's " + std::string(kDriverName) + " under " + binFolder + "/" +
         SSCARD_SPY_INSTALL_FOLDER);
}

// The program as execvp would find it.
std::string programPath(const std::string &command)
{
    if (command.find('/') != std::string::npos)
        return absolute(command);
    const char *path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + command;
        if (::access(candidate.c_str(), X_OK) == 0 && isFile(candidate))
            return absolute(candidate);
    }
    fail("no such command: " + command);
}

// The program's dynamic loader, from its PT_INTERP header.
std::optional<std::string> interpreterOf(const std::string &program)
{
    std::ifstream file(program, std::ios::binary);
    Elf64_Ehdr header{};
    if (!file.read(reinterpret_cast<char *>(&header), sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return std::nullopt;
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        file.seekg(std::streamoff(header.e_phoff + std::uint64_t(i) * header.e_phentsize));
        if (!file.read(reinterpret_cast<char *>(&segment), sizeof segment))
            return std::nullopt;
        if (segment.p_type != PT_INTERP)
            continue;
        std::string interpreter(segment.p_filesz, '\0');
        file.seekg(std::streamoff(segment.p_offset));
        if (!file.read(interpreter.data(), std::streamsize(interpreter.size())))
            return std::nullopt;
        return interpreter.substr(0, interpreter.find('\0'));
    }
    return std::nullopt;
}

// What the loader prints in list mode, on both outputs, run without
// starting the program; exited tells whether it ended with status 0.
std::string loaderList(const std::string &interpreter, const std::string &program,
                       char **environment, bool *exited = nullptr)
{
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0)
        fail("cannot make a pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
    std::vector<char *> arguments{const_cast<char *>(interpreter.c_str()),
                                  const_cast<char *>("--list"), const_cast<char *>(program.c_str()),
                                  nullptr};
    pid_t child = 0;
    const int spawned =
        posix_spawn(&child, interpreter.c_str(), &actions, nullptr, arguments.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    if (spawned != 0)
        fail("cannot run " + interpreter + ": " + std::strerror(spawned));
    std::string output;
    char chunk[4096];
    ssize_t got = 0;
    while ((got = ::read(pipeEnds[0], chunk, sizeof chunk)) != 0) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        output.append(chunk, std::size_t(got));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (exited != nullptr)
        *exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return output;
}

// The driver as the program's loader lists it:
//   libSSCardDriver.so.2 => /opt/vendor/lib/libSSCardDriver.so.2 (0x00007f...)
struct LoadedDriver
{
    std::string name; // the name the program asks for
    std::string path; // where the loader finds it, or what it says instead
};

std::optional<LoadedDriver> driverIn(const std::string &list)
{
    std::istringstream lines(list);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t begin = line.find_first_not_of(" \t");
        const std::size_t arrow = line.find(" => ");
        if (begin == std::string::npos || arrow == std::string::npos ||
            line.compare(begin, sizeof kDriverName - 1, kDriverName) != 0)
            continue;
        const std::size_t start = arrow + 4;
        return LoadedDriver{line.substr(begin, arrow - begin),
                            line.substr(start, line.find(" (", start) - start)};
    }
    return std::nullopt;
}

struct Program
{
    std::string path;
    std::string interpreter;
};

Program programOf(const std::string &command)
{
    const std::string program = programPath(command);
    const std::optional<std::string> interpreter = interpreterOf(program);
    if (!interpreter)
        fail(program + " is no dynamically linked program: the spy cannot be put in front of "
                       "a driver it does not load through its loader");
    return {program, *interpreter};
}

// A folder of its own holding a link of the program's name for the driver
// to the spy.  The spy removes it once loaded.
std::string aliasFolder(const std::string &name, const std::string &spy)
{
    const char *temporary = std::getenv("TMPDIR");
    std::string pattern =
        std::string(temporary != nullptr && *temporary == '/' ? temporary : "/tmp") +
        "/sscard-spy-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        fail("cannot make a folder for the link " + name + ": " + std::strerror(errno));
    if (::symlink(spy.c_str(), (pattern + "/" + name).c_str()) != 0)
        fail("cannot link " + name + " to the spy: " + std::strerror(errno));
    return pattern;
}

void removeAlias(const std::string &folder, const std::string &name)
{
    ::unlink((folder + "/" + name).c_str());
    ::rmdir(folder.c_str());
}

// What the spy is told, in the environment the program inherits: each
// variable set, or, left over from the caller's environment, removed.
void tellSpy(const Options &options, const std::string &target, const std::string &aliasLink)
{
    using namespace sscard::spy;
    const std::pair<const char *, std::string> told[] = {
        {kTargetVariable, target},
        {kLogVariable, options.log},
        {kFormatVariable, options.jsonl ? kJsonLines : ""},
        {kDiffableVariable, options.diffable ? kSwitchOn : ""},
        {kCardholderDataVariable, options.showCardholderData ? kShown : ""},
        {kIsolateVariable, options.isolate ? kSwitchOn : ""},
        {kCallTimeoutVariable, options.callTimeout},
        {kAliasVariable, aliasLink},
    };
    for (const auto &[name, value] : told)
        if (value.empty())
            ::unsetenv(name);
        else
            ::setenv(name, value.c_str(), 1);
}

std::vector<char *> currentEnvironment()
{
    std::vector<char *> environment;
    for (char **variable = environ; *variable != nullptr; ++variable)
        environment.push_back(*variable);
    environment.push_back(nullptr);
    return environment;
}

} // namespace

int main(int argc, char **argv)
{
    Options options = parse(argc, argv);
    const std::string folder = spyFolder();
    const std::string spy = absolute(folder + "/" + kDriverName);
    const std::string command = options.command[0];
    if (!options.log.empty()) {
        const sscard::kit::OwnFile record = sscard::kit::refusalAt(options.log);
        if (record.refused())
            fail("cannot record in " + options.log + ": " + sscard::kit::refusalText(record) +
                 (S_ISFIFO(record.status.st_mode) ? " (a FIFO: a call would wait for its reader)"
                                                  : ""));
    }

    const Program program = programOf(command);
    std::vector<char *> environment = currentEnvironment();
    const std::optional<LoadedDriver> driver =
        driverIn(loaderList(program.interpreter, program.path, environment.data()));
    if (!driver)
        fail(command + " does not link " + kDriverName +
             ": it loads its driver by path, as sscard-check does, or has none, and the spy "
             "cannot be put in front of it; a program that takes its driver's path can be "
             "given the spy's own, e.g. " +
             sscard::spy::kTargetVariable + "=DRIVER " + sscard::spy::kLogVariable +
             "=FILE sscard-check --library " + spy);
    std::string target = options.target;
    if (target.empty()) {
        if (driver->path.empty() || driver->path.front() != '/')
            fail(command + " cannot find its " + driver->name + " (" + driver->path +
                 "); name the driver with --target");
        target = absolute(driver->path);
    }
    if (!isFile(target))
        fail("no such driver: " + target);
    if (absolute(target) == spy)
        fail(target + " is the spy itself; name the driver with --target");

    std::string alias;
    if (driver->name != kDriverName)
        alias = aliasFolder(driver->name, spy);
    // The target's folder after the spy's, so that a driver finds the
    // libraries that lie beside it, as the bench finds them; with --isolate
    // only the host, which loads the driver, searches it, and a library
    // beside the driver reaches no process of the program's.
    const char *given = std::getenv("LD_LIBRARY_PATH");
    const std::string libraryPath = given != nullptr ? given : "";
    const std::string afterSpy = (options.isolate ? "" : ":" + folderOf(target)) +
                                 (libraryPath.empty() ? std::string() : ":" + libraryPath);
    // The target's own libraries, as its loader would find them, in this
    // process or the host: one that is not found would leave every call
    // answering -100.
    ::setenv("LD_LIBRARY_PATH",
             (folderOf(target) + (libraryPath.empty() ? "" : ":" + libraryPath)).c_str(), 1);
    environment = currentEnvironment();
    bool loadable = false;
    const std::string targetList =
        loaderList(program.interpreter, target, environment.data(), &loadable);

    ::setenv("LD_LIBRARY_PATH", ((alias.empty() ? "" : alias + ":") + folder + afterSpy).c_str(),
             1);
    tellSpy(options, target, alias.empty() ? "" : alias + "/" + driver->name);
    environment = currentEnvironment();
    constexpr char kMissing[] = "error while loading shared libraries: ";
    const std::size_t missing = targetList.find(kMissing);
    if (!loadable && missing != std::string::npos) {
        if (!alias.empty())
            removeAlias(alias, driver->name);
        const std::size_t begin = missing + sizeof kMissing - 1;
        const std::size_t end = targetList.find(':', begin);
        const std::string library = targetList.substr(begin, end - begin);
        if (library == target)
            fail(target + " cannot be loaded:" +
                 targetList.substr(end + 1, targetList.find('\n', end) - end - 1));
        fail(target + " needs " + library +
             ", which is found neither beside it nor in the library path");
    }
    const std::optional<LoadedDriver> spied =
        driverIn(loaderList(program.interpreter, program.path, environment.data()));
    if (!spied || spied->path.empty() || spied->path.front() != '/' ||
        absolute(spied->path) != spy) {
        if (!alias.empty())
            removeAlias(alias, driver->name);
        fail("the spy cannot be put in front of " + command + "'s " + driver->name +
             ": its loader " +
             (spied ? "still loads " + spied->path : std::string("no longer lists it")) +
             " (an RPATH is searched before LD_LIBRARY_PATH)");
    }

    // Opened, created if missing, once nothing else stops the launch: a
    // record that cannot be written where asked ends it before the program
    // runs, which would otherwise write the record on standard error.
    if (!options.log.empty()) {
        const sscard::kit::OwnFile record =
            sscard::kit::openOwnFile(options.log, O_WRONLY | O_APPEND);
        if (record.fd >= 0)
            ::close(record.fd);
        if (record.refused()) {
            if (!alias.empty())
                removeAlias(alias, driver->name);
            fail("cannot record in " + options.log + ": " + sscard::kit::refusalText(record));
        }
    }
    say("the calls of " + command + " into " + target + " are recorded " +
        (options.log.empty() ? std::string("on standard error") : "in " + options.log) +
        (options.showCardholderData ? ", the cardholder's data in clear" : "") +
        (options.isolate ? ", the driver running in a host process of its own" : ""));
    ::execv(program.path.c_str(), options.command.data());
    const int error = errno;
    if (!alias.empty())
        removeAlias(alias, driver->name);
    fail("cannot run " + command + ": " + std::strerror(error));
}
