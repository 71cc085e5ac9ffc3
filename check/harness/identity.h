// What a report was made of: the library file as it lay on disk, what the
// driver says of itself and of the reader, and how the checker was run.  A
// vendor's update often replaces the file at the same path, so the path
// alone does not tell two reports apart; the file's SHA-256 does.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sscard::check {

class Isolation;

// The library file itself, read once before any check.
struct LibraryFile
{
    std::string resolvedPath;
    std::uintmax_t size = 0;
    std::string sha256;  // lower-case hexadecimal
    std::string soname;  // empty when the file names none
    std::string buildId; // the GNU build-id note in hexadecimal, when present
    // Why the file could not be read, or what of its ELF headers is broken;
    // empty when all of it was read.
    std::string problem;
};

LibraryFile inspectLibraryFile(const std::string &path);

// The largest files the checker reads: a --json report of the longest run
// is well under a MiB, and no driver library comes near half a GiB.  A
// larger file is a wrong path, and reading it would take the memory the
// check processes need to load the driver.
constexpr std::uintmax_t kBaselineLimit = std::uintmax_t{8} << 20;
constexpr std::uintmax_t kLibraryLimit = std::uintmax_t{512} << 20;

// Reads the regular file at path, of at most limit bytes, into bytes;
// returns what is wrong with the path, or empty.  A FIFO, a device or a
// folder is refused before a byte of it is read, so /dev/zero cannot fill
// the memory and a FIFO no one writes cannot hang the checker.
std::string readInputFile(const std::string &path, std::uintmax_t limit,
                          std::vector<unsigned char> &bytes);

// Why the --library path is not to be handed to the loader, or empty.  A
// name without a folder would be searched for by the loader in the check
// processes, whose library path is not the checker's, so no report could
// name the file checked; such a name is refused.  A path that cannot be
// opened is left to the loader, which names why.
std::string libraryRefusal(const std::string &path);

// A text the driver answers about itself, or why it is not to be had.
struct DriverText
{
    std::optional<std::string> text;
    std::string why; // when there is no text
};

struct Identity
{
    std::string library; // as given
    LibraryFile file;
    DriverText libraryInformation; // ICC_Reader_Libinfo
    DriverText readerVersion;      // ICC_Reader_Version
    DriverText deviceIdentifier;   // ICC_Reader_GetDevID
    int cardType = 0;
    std::string checker;                // "sscard-check VERSION"
    std::vector<std::string> arguments; // the command line after the program
    std::string startTime;              // UTC, ISO 8601
};

// Asks the driver, in a child process of its own, for its library text and
// the reader's version and device identifier.  A driver that breaks there
// leaves the texts it did not give with why; the checks name the fault.
void readDriverTexts(Isolation &isolation, const std::string &library,
                     std::chrono::milliseconds limit, Identity &identity);

// The start time as Identity holds it.
std::string utcTimestamp(std::int64_t secondsSinceEpoch);

// The identity's lines for the readable report, each ending in '\n'.
std::string identityText(const Identity &identity);
// Name and value of each JUnit property, in a fixed order.
std::vector<std::pair<std::string, std::string>> identityProperties(const Identity &identity);
nlohmann::json identityJson(const Identity &identity);

} // namespace sscard::check
