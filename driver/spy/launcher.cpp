// sscard-spy: runs a program with the spy in front of the libSSCardDriver.so
// it would load.  The program's own loader, asked in list mode, says which
// library that is; the program then runs with the spy's folder first in
// LD_LIBRARY_PATH (searched before any RUNPATH) and that library as the
// spy's target.
#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

constexpr char kDriverName[] = "libSSCardDriver.so";

constexpr char kUsage[] =
    "Usage: sscard-spy [-o FILE] [--jsonl] [--target LIB] [--] COMMAND [ARG...]\n"
    "Runs COMMAND with the driver spy in front of the libSSCardDriver.so it loads:\n"
    "every driver call is recorded with its inputs, answer, duration and the faults\n"
    "seen in the answer, and a summary per function is added when COMMAND exits.\n"
    "\n"
    "  -o FILE        append the record to FILE (default: standard error)\n"
    "  --jsonl        one JSON object per line\n"
    "  --target LIB   forward to LIB instead of the driver COMMAND would load\n"
    "  --isolate      run the driver in a host process of its own: a call in which\n"
    "                 the driver crashes or ends its process fails with status -9010\n"
    "                 and a message naming the signal and the function, and the\n"
    "                 next call starts a fresh host (reader handles opened before\n"
    "                 are refused with -9012)\n"
    "  --call-timeout SECONDS\n"
    "                 with --isolate, a call that takes longer stops its host and\n"
    "                 fails with -9011 (default: no time limit)\n"
    "  --help         show this help\n"
    "  --version      show the version\n";

struct Options
{
    std::string log;
    bool jsonl = false;
    std::string target;
    bool isolate = false;
    std::string callTimeout;
    std::vector<char *> command;
};

[[noreturn]] void fail(const std::string &message)
{
    std::cerr << "sscard-spy: " << message << "\n";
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

std::string folderOf(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

Options parse(int argc, char **argv)
{
    Options options;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string argument = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                fail(argument + " needs a value");
            return argv[++i];
        };
        if (argument == "--help" || argument == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else if (argument == "--version") {
            std::cout << "sscard-spy " SSCARD_VERSION "\n";
            std::exit(0);
        } else if (argument == "-o") {
            options.log = absolute(value());
        } else if (argument == "--jsonl") {
            options.jsonl = true;
        } else if (argument == "--target") {
            options.target = absolute(value());
        } else if (argument == "--isolate") {
            options.isolate = true;
        } else if (argument == "--call-timeout") {
            options.callTimeout = value();
            char *end = nullptr;
            const double seconds = std::strtod(options.callTimeout.c_str(), &end);
            if (end == options.callTimeout.c_str() || *end != '\0' || !(seconds > 0) ||
                seconds > 1e6)
                fail("--call-timeout needs a number of seconds above 0, not " +
                     options.callTimeout);
        } else if (argument == "--") {
            ++i;
            break;
        } else if (!argument.empty() && argument.front() == '-') {
            std::cerr << kUsage;
            fail("unknown option " + argument);
        } else {
            break;
        }
    }
    if (i >= argc) {
        std::cerr << kUsage;
        fail("no command given");
    }
    if (!options.callTimeout.empty() && !options.isolate)
        fail("--call-timeout needs --isolate: only a host process can be stopped");
    options.command.assign(argv + i, argv + argc);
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

// What the loader prints in list mode, run without starting the program.
std::string loaderList(const std::string &interpreter, const std::string &program)
{
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0)
        fail("cannot make a pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
    std::vector<char *> arguments{const_cast<char *>(interpreter.c_str()),
                                  const_cast<char *>("--list"), const_cast<char *>(program.c_str()),
                                  nullptr};
    pid_t child = 0;
    const int spawned =
        posix_spawn(&child, interpreter.c_str(), &actions, nullptr, arguments.data(), environ);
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
    return output;
}

// The libSSCardDriver.so the program would load, from its loader's list:
//   libSSCardDriver.so => /opt/vendor/lib/libSSCardDriver.so (0x00007f...)
std::string driverOf(const std::string &command)
{
    const std::string program = programPath(command);
    const std::optional<std::string> interpreter = interpreterOf(program);
    if (!interpreter)
        fail(program + " is no dynamically linked program; name the driver with --target");
    std::istringstream lines(loaderList(*interpreter, program));
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t name = line.find(kDriverName);
        const std::size_t arrow = line.find(" => ");
        if (name == std::string::npos || arrow == std::string::npos || name > arrow)
            continue;
        const std::size_t start = arrow + 4;
        const std::string path = line.substr(start, line.find(" (", start) - start);
        if (path.empty() || path.front() != '/')
            fail(command + " cannot find its " + kDriverName + " (" + path +
                 "); name the driver with --target");
        return absolute(path);
    }
    fail(command + " does not load " + std::string(kDriverName) +
         "; name the driver with --target");
}

} // namespace

int main(int argc, char **argv)
{
    Options options = parse(argc, argv);
    const std::string folder = spyFolder();
    const std::string target =
        options.target.empty() ? driverOf(options.command[0]) : options.target;
    if (!isFile(target))
        fail("no such driver: " + target);
    if (folderOf(target) == folder)
        fail(target + " is the spy itself; name the driver with --target");

    const char *libraryPath = std::getenv("LD_LIBRARY_PATH");
    const std::string searched =
        libraryPath != nullptr && *libraryPath != '\0' ? folder + ":" + libraryPath : folder;
    ::setenv("LD_LIBRARY_PATH", searched.c_str(), 1);
    ::setenv("SSCARD_SPY_TARGET", target.c_str(), 1);
    if (options.log.empty())
        ::unsetenv("SSCARD_SPY_LOG");
    else
        ::setenv("SSCARD_SPY_LOG", options.log.c_str(), 1);
    if (options.jsonl)
        ::setenv("SSCARD_SPY_FORMAT", "jsonl", 1);
    if (options.isolate)
        ::setenv("SSCARD_SPY_ISOLATE", "1", 1);
    else
        ::unsetenv("SSCARD_SPY_ISOLATE");
    if (options.callTimeout.empty())
        ::unsetenv("SSCARD_SPY_CALL_TIMEOUT");
    else
        ::setenv("SSCARD_SPY_CALL_TIMEOUT", options.callTimeout.c_str(), 1);

    std::cerr << "sscard-spy: the calls of " << options.command[0] << " into " << target
              << " are recorded "
              << (options.log.empty() ? std::string("on standard error") : "in " + options.log)
              << (options.isolate ? ", the driver running in a host process of its own" : "")
              << "\n";
    ::execvp(options.command[0], options.command.data());
    fail("cannot run " + std::string(options.command[0]) + ": " + std::strerror(errno));
}
