#include "files.h"

#include "bytes.h"
#include "ownfile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace sim {

namespace {

// Reads errno, so call it before anything else that may set it, close and unlink included.
std::string reason()
{
    return std::strerror(errno);
}

// Closes a descriptor on every way out.
struct Descriptor
{
    explicit Descriptor(int fd)
        : fd(fd)
    {
    }
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same descriptor twice, the second time perhaps one reused elsewhere.
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int fd;
};

std::int64_t nanoseconds(const struct timespec &time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

FileStamp stampFrom(const struct stat &info)
{
    FileStamp stamp;
    stamp.exists = true;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.size = info.st_size;
    stamp.modifiedNs = nanoseconds(info.st_mtim);
    stamp.changedNs = nanoseconds(info.st_ctim);
    return stamp;
}

const char *kindName(mode_t mode)
{
    if (S_ISDIR(mode))
        return "目录";
    if (S_ISFIFO(mode))
        return "FIFO 管道";
    if (S_ISCHR(mode))
        return "字符设备";
    if (S_ISBLK(mode))
        return "块设备";
    if (S_ISSOCK(mode))
        return "套接字";
    return "特殊文件";
}

std::string sizeLimitText()
{
    return "最多 " + std::to_string(kMaxFileSize) + " 字节(4 MiB)";
}

void refuseKind(const struct stat &info, const std::string &name)
{
    // The kind comes first because st_size bounds the content of a regular file only.
    if (!S_ISREG(info.st_mode))
        throw CardImageError(name + " 不是普通文件,而是" + kindName(info.st_mode));
    if (static_cast<std::uint64_t>(info.st_size) > kMaxFileSize)
        throw CardImageError(name + " 过大: " + std::to_string(info.st_size) + " 字节," +
                             sizeLimitText());
}

// The path must exist, as realpath fails otherwise. It allocates the result with malloc, hence the
// deleter.
std::string resolved(const std::string &path)
{
    std::unique_ptr<char, decltype(&std::free)> target(::realpath(path.c_str(), nullptr),
                                                       &std::free);
    if (!target)
        throw CardImageError("无法解析路径 " + printable(path) + ": " + reason());
    return target.get();
}

// write may take only part of the text, so the rest is offered again until nothing is left; an
// interrupted call is repeated.
bool writeAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Temporary files are "<name>.tmp-XXXXXX"; only a process that holds the
// lock writes one, so any other that exists is a crash's leftover.
void removeLeftovers(const std::string &folder, const std::string &prefix)
{
    const auto close = [](DIR *directory) { ::closedir(directory); };
    std::unique_ptr<DIR, decltype(close)> listing(::opendir(folder.c_str()), close);
    // Cleaning up is optional: a folder that cannot be listed does not stop the replacement.
    if (!listing)
        return;
    while (const dirent *entry = ::readdir(listing.get())) {
        const std::string_view name(entry->d_name);
        // Six more characters are what mkostemp puts in place of XXXXXX; the exact length spares
        // files with longer names.
        if (name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix)
            ::unlinkat(::dirfd(listing.get()), entry->d_name, 0);
    }
}

} // namespace

void fail(const std::string &where, const std::string &what)
{
    throw CardImageError(where + ": " + what);
}

bool FileStamp::operator==(const FileStamp &other) const
{
    return exists == other.exists && device == other.device && inode == other.inode &&
           size == other.size && modifiedNs == other.modifiedNs && changedNs == other.changedNs;
}

FileStamp stampOf(const std::string &path)
{
    struct stat info;
    // A failed stat gives the default stamp with exists false, so two stamps of a missing file are
    // equal.
    if (::stat(path.c_str(), &info) != 0)
        return {};
    return stampFrom(info);
}

FileContent readRegularFile(const std::string &path, const std::string &what)
{
    const std::string name = what + " " + printable(path);
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        throw CardImageError("无法打开" + name + ": " + reason());
    // Refused before opening: opening a FIFO waits for a writer, and opening
    // some devices acts on them.
    refuseKind(info, name);
    // The path may name something else by now; with O_NONBLOCK even a FIFO put there would not
    // make this open wait.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.fd < 0)
        throw CardImageError("无法打开" + name + ": " + reason());
    // Checked again on the open descriptor, which can no longer be exchanged for another file.
    if (::fstat(file.fd, &info) != 0)
        throw CardImageError("无法读取" + name + ": " + reason());
    refuseKind(info, name);
    FileContent content;
    // Taken before the reading, so a change made meanwhile shows as a difference from a later
    // stamp.
    content.stamp = stampFrom(info);
    // The reported size is a first guess; the loop reads until end of file, growing the buffer
    // when it is full.
    content.text.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    for (;;) {
        // One byte more than the limit shows a file that grew past it.
        if (content.text.size() == done)
            content.text.resize(std::min(done + 65536, kMaxFileSize + 1));
        const ssize_t count =
            ::read(file.fd, content.text.data() + done, content.text.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            throw CardImageError("无法读取" + name + ": " + reason());
        if (count == 0)
            break;
        done += static_cast<std::size_t>(count);
        if (done > kMaxFileSize)
            throw CardImageError(name + " 过大: " + sizeLimitText());
    }
    content.text.resize(done);
    return content;
}

Json parseJson(std::string_view text)
{
    // depth counts the objects and arrays around the one that starts: the
    // document itself starts at 0.
    const Json::parser_callback_t depthLimit = [](int depth, Json::parse_event_t event, Json &) {
        const bool starts =
            event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        // The 64th level starts at depth 63 and passes; the 65th starts at 64 and is refused. This
        // exception is no Json::exception, so it passes the catch below with its own message.
        if (starts && depth >= kMaxJsonDepth)
            throw CardImageError("JSON 嵌套过深(最多 " + std::to_string(kMaxJsonDepth) + " 层)");
        return true;
    };
    try {
        return Json::parse(text, depthLimit);
    } catch (const Json::exception &e) {
        throw CardImageError(std::string("JSON 格式错误: ") + e.what());
    }
}

FileLock::FileLock(const std::string &path)
{
    const std::string lockPath = resolved(path) + ".lock";
    const sscard::kit::OwnFile file = sscard::kit::openOwnFile(lockPath, O_RDONLY);
    if (file.refused())
        throw CardImageError("无法打开锁文件 " + printable(lockPath) + ": " +
                             sscard::kit::refusalText(file));
    descriptor_ = file.fd;
    // Polled: a process that holds the lock and never lets go (stopped, or
    // another user's) must not stop the caller for ever.
    const auto deadline = std::chrono::steady_clock::now() + kLockTimeLimit;
    std::chrono::milliseconds pause{1};
    while (::flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EINTR)
            continue;
        const auto now = std::chrono::steady_clock::now();
        if (error == EWOULDBLOCK && now < deadline) {
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
            continue;
        }
        ::close(descriptor_);
        throw CardImageError(
            "无法锁定 " + printable(lockPath) + ": " +
            (error == EWOULDBLOCK
                 ? "另一进程持有该锁已超过 " + std::to_string(kLockTimeLimit.count() / 1000) + " 秒"
                 : std::string(std::strerror(error))));
    }
}

// There is no separate unlock: flock's lock ends with the last descriptor of this open.
FileLock::~FileLock()
{
    ::close(descriptor_);
}

FileStamp replaceFile(const std::string &path, const std::string &text)
{
    const std::string target = resolved(path);
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == 0 ? "/" : target.substr(0, slash);
    const std::string prefix = target.substr(slash + 1) + ".tmp-";
    struct stat old;
    if (::stat(target.c_str(), &old) != 0)
        throw CardImageError("无法读取 " + printable(target) + ": " + reason());
    // Only the operator's own card is written back: another user's file, even
    // one the operator may write, keeps its content and its owner.
    if (!S_ISREG(old.st_mode))
        throw CardImageError(printable(target) + " 不是普通文件,而是" + kindName(old.st_mode));
    if (old.st_uid != ::geteuid())
        throw CardImageError(printable(target) + " 属于另一用户(uid " + std::to_string(old.st_uid) +
                             "),不写回");
    removeLeftovers(folder, prefix);

    std::string temporary = folder + "/" + prefix + "XXXXXX";
    Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.fd < 0)
        throw CardImageError("无法在 " + printable(folder) + " 中创建临时文件: " + reason());
    struct stat written;
    const bool ok = writeAll(file.fd, text) && ::fchmod(file.fd, old.st_mode & S_IRWXU) == 0 &&
                    ::fsync(file.fd) == 0 && ::fstat(file.fd, &written) == 0 &&
                    ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        const std::string why = reason();
        ::unlink(temporary.c_str());
        throw CardImageError("无法写入 " + printable(target) + ": " + why);
    }
    // The rename is durable only once the folder is.
    Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.fd >= 0)
        ::fsync(directory.fd);
    // The rename changed the file's status time; the stamp is of the file in place.
    struct stat placed;
    if (::stat(target.c_str(), &placed) == 0 && placed.st_ino == written.st_ino)
        return stampFrom(placed);
    return stampFrom(written);
}

} // namespace sim
