// The files a tool writes for its operator — a record, a trace, a report, a
// lock — often lie in folders that other users may write too (/tmp, a
// shared build folder).  Nothing is written through a symbolic link or into
// a file another user created, no FIFO is waited on, and a file the tool
// creates is its operator's alone (mode 0600).
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>

namespace sscard::kit {

enum class Refusal {
    None,
    SystemError,    // error holds errno
    SymbolicLink,   // a link at the path itself, which is never followed
    NotRegularFile, // a FIFO, a device, a socket: status says which
    OtherOwner,     // a regular file of another user: status says whose
};

struct OwnFile
{
    int fd = -1; // blocking and close-on-exec; -1 when refused
    Refusal refusal = Refusal::None;
    int error = 0;
    struct stat status = {}; // of the file opened, or of the one refused

    bool refused() const { return refusal != Refusal::None; }
};

// What lies at path now, refused as openOwnFile would refuse it; none when
// nothing does.  For a tool that tells the operator before another process
// opens the file.
OwnFile refusalAt(const std::string &path);

// Opens path with flags (O_RDONLY, O_WRONLY or O_RDWR, and O_APPEND),
// creating a missing file with mode 0600.  What lies at the path is looked
// at before it is opened (opening a FIFO waits, opening some devices acts on
// them) and again once it is, for what took its place in between.  A folder
// is a SystemError (EISDIR), as opening it for writing says.
OwnFile openOwnFile(const std::string &path, int flags);

// Puts content at path whole, or leaves the path as it was: a new file
// (mode 0600) in the path's folder, written, then renamed over the path, so
// that the file in place is never truncated and nothing else is written
// through it.  An existing regular file must be the operator's; a character
// device (/dev/null, a terminal) is written as it is, never replaced.
// Answers the refusal or none; fd stays -1.
OwnFile replaceOwnFile(const std::string &path, std::string_view content);

// Why a file was refused, for a message after its path: "a symbolic link",
// "not a regular file but a FIFO", "owned by user 1000, not by user 0", or
// the system's reason.
std::string refusalText(const OwnFile &file);

} // namespace sscard::kit
