#include "ownfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace sscard::kit {

namespace {

OwnFile refused(Refusal refusal, const struct stat &status, int error = 0)
{
    OwnFile file;
    file.refusal = refusal;
    file.error = error;
    file.status = status;
    return file;
}

OwnFile failed(int error)
{
    return refused(Refusal::SystemError, {}, error);
}

// What makes the file that status describes one not to write; None when it
// may be written.
Refusal refusalOf(const struct stat &status)
{
    if (S_ISLNK(status.st_mode))
        return Refusal::SymbolicLink;
    if (S_ISDIR(status.st_mode))
        return Refusal::SystemError;
    if (!S_ISREG(status.st_mode))
        return Refusal::NotRegularFile;
    if (status.st_uid != ::geteuid())
        return Refusal::OtherOwner;
    return Refusal::None;
}

OwnFile refusedFor(const struct stat &status)
{
    const Refusal refusal = refusalOf(status);
    return refused(refusal, status, refusal == Refusal::SystemError ? EISDIR : 0);
}

bool writeAll(int fd, std::string_view content)
{
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = EIO;
            return false;
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// A character device is written where it is: replacing /dev/null by a
// regular file, as a rename would when the tool runs as root, breaks every
// other program that writes to it.  Only root makes device nodes, so no other
// user can have put this one here.
OwnFile writeDevice(const std::string &path, std::string_view content)
{
    // O_NONBLOCK: opening a serial line waits for its carrier.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return failed(errno);
    struct stat status = {};
    if (::fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) {
        const int error = errno;
        ::close(fd);
        return S_ISCHR(status.st_mode) ? failed(error) : refusedFor(status);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const bool written = writeAll(fd, content);
    const int error = errno;
    ::close(fd);
    if (!written)
        return failed(error);
    return refused(Refusal::None, status);
}

} // namespace

OwnFile refusalAt(const std::string &path)
{
    struct stat status;
    if (::lstat(path.c_str(), &status) == 0)
        return refusedFor(status);
    return errno == ENOENT ? OwnFile() : failed(errno);
}

OwnFile openOwnFile(const std::string &path, int flags)
{
    if (OwnFile found = refusalAt(path); found.refused())
        return found;
    // O_NOFOLLOW: a link put at the path after the look above is refused
    // too, a dangling one among them (O_CREAT would create its target).
    const int fd = ::open(path.c_str(),
                          flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    struct stat status;
    if (fd < 0) {
        const int error = errno;
        // ELOOP is a link at the path; ENXIO a FIFO without a reader, a
        // device without its driver: either put there since the look.
        if ((error == ELOOP || error == ENXIO) && ::lstat(path.c_str(), &status) == 0 &&
            refusalOf(status) != Refusal::None)
            return refusedFor(status);
        return failed(error);
    }
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        return failed(error);
    }
    if (refusalOf(status) != Refusal::None) {
        ::close(fd);
        return refusedFor(status);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    OwnFile file;
    file.fd = fd;
    file.status = status;
    return file;
}

OwnFile replaceOwnFile(const std::string &path, std::string_view content)
{
    struct stat status;
    if (::lstat(path.c_str(), &status) == 0) {
        if (S_ISCHR(status.st_mode))
            return writeDevice(path, content);
        if (refusalOf(status) != Refusal::None)
            return refusedFor(status);
    } else if (errno != ENOENT) {
        return failed(errno);
    }
    // Beside the path, so that the rename stays in one file system; a name
    // of its own, made with O_EXCL, so that nothing put there in advance is
    // written.  Whatever takes the path's place meanwhile, the rename
    // replaces the entry and writes nothing through it.
    std::string temporary = path + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return failed(errno);
    bool done = writeAll(fd, content) && ::fstat(fd, &status) == 0;
    done = ::close(fd) == 0 && done;
    done = done && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!done) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return failed(error);
    }
    return refused(Refusal::None, status);
}

std::string refusalText(const OwnFile &file)
{
    switch (file.refusal) {
    case Refusal::None:
        break;
    case Refusal::SystemError:
        return std::strerror(file.error);
    case Refusal::SymbolicLink:
        return "a symbolic link";
    case Refusal::NotRegularFile:
        return "not a regular file";
    case Refusal::OtherOwner:
        return "owned by another user (uid " + std::to_string(file.status.st_uid) + ")";
    }
    return {};
}

} // namespace sscard::kit
