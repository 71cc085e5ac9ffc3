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
