// The simulator's files: the card image and the fault rules are read only
// when they are regular files of bounded size and nesting, so that a FIFO, a
// device or a hostile document cannot hang or crash the caller; a persisting
// image is replaced whole, under a lock, so that several processes can share
// one card.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sim {

using Json = nlohmann::ordered_json;

// A card image or fault file that cannot be used; the message names the
// entry or the file and says why.
struct CardImageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Throws CardImageError "where: what", where naming the entry.
[[noreturn]] void fail(const std::string &where, const std::string &what);

constexpr std::size_t kMaxFileSize = 4 * 1024 * 1024;
constexpr int kMaxJsonDepth = 64;

// One version of a file.  A write-back renames a new file over the image (a
// new inode); an editor changes its modification time or size.
struct FileStamp
{
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    bool operator==(const FileStamp &other) const;
    bool operator!=(const FileStamp &other) const { return !(*this == other); }
};

// The stamp of what path names now, following symbolic links.
FileStamp stampOf(const std::string &path);

struct FileContent
{
    std::string text;
    FileStamp stamp; // of the version read
};

// Reads a regular file of at most kMaxFileSize bytes; anything else is
// refused by its kind before it is opened.  what names the file in messages
// ("卡片映像").  Throws CardImageError with the system's reason.
FileContent readRegularFile(const std::string &path, const std::string &what);

// Parses a JSON document nested at most kMaxJsonDepth levels deep: the
// document's own object or array is the first level.
Json parseJson(std::string_view text);

// How long FileLock waits for a lock that another process holds: far
// longer than any write-back takes.
constexpr std::chrono::milliseconds kLockTimeLimit{5000};

// An exclusive lock held by every process that changes the file: flock on
// "<file>.lock" beside the file that path resolves to, a regular file of the
// operator's own (created with mode 0600, never through a symbolic link).
// The lock file is never removed, so that all processes always lock the same
// inode.  Throws CardImageError naming the lock file when it cannot be
// opened, or when another process holds the lock past kLockTimeLimit.
class FileLock
{
public:
    explicit FileLock(const std::string &path); // throws CardImageError
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

private:
    int descriptor_;
};

// Replaces the file that path resolves to (a symbolic link stays and points
// at the new content), a regular file of the operator's own, by text: a
// unique temporary file in the same folder, written, given the owner's part
// of the old file's mode (the image holds the PIN, the PUK and the keys:
// nobody else reads the new one) and synced, renamed over it, then the
// folder synced.  A crash at any moment leaves the old or the new file;
// temporary files that an earlier crash left are removed first, so call this
// with the FileLock held.  Answers the new version's stamp.  Throws
// CardImageError; the file is then as it was.
FileStamp replaceFile(const std::string &path, const std::string &text);

} // namespace sim
