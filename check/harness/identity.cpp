/*
 * Works out which library file was checked and what its driver says of itself, and writes both out
 * for the reports. inspectLibraryFile reads the whole file once into memory and takes size,
 * SHA-256, SONAME and build-id from those same bytes, so they all describe one reading.
 * readDriverTexts runs the driver in a child process, which can hand its answers back only as
 * channel messages. identityText, identityProperties and identityJson then format the filled
 * Identity and change nothing. The helpers that check or read a file return the trouble as text,
 * and an empty string means there was none.
 */
#include "identity.h"

#include "callrecord.h"
#include "driver.h"
#include "isolation.h"

#include <elf.h>
#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <span>
#include <vector>

namespace sscard::check {

namespace {

// Two digits a byte, high half first: the bytes 0x0A 0xF3 give "0af3". No bytes give an empty
// string.
std::string hexOf(const unsigned char *bytes, std::size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

// The file's bytes as ELF structures of one class.  Every offset and size
// comes from a file the vendor built, so each is checked against the file
// before it is read.
template <typename Ehdr, typename Phdr, typename Dyn, typename Nhdr> class ElfReader
{
public:
    // The reader keeps only a view, so the bytes must outlive it.
    explicit ElfReader(std::span<const unsigned char> bytes)
        : bytes_(bytes)
    {
    }

    // Fills in SONAME and build-id; returns what was broken, or empty.
    std::string read(LibraryFile &file) const
    {
        Ehdr header;
        if (!copy(0, header))
            return "the ELF header is cut short";
        // The table below is walked in steps of sizeof(Phdr); with entries of another size every
        // one after the first would be read from the wrong place.
        if (header.e_phentsize != sizeof(Phdr))
            return "the ELF program headers have an unknown size";
        std::vector<Phdr> segments;
        for (std::size_t i = 0; i < header.e_phnum; ++i) {
            Phdr segment;
            if (!copy(header.e_phoff + i * sizeof(Phdr), segment))
                return "the ELF program headers lie past the end of the file";
            segments.push_back(segment);
        }
        // The first note segment that yields a build-id wins. Notes come before the dynamic
        // section so that a broken dynamic section still leaves the build-id filled in.
        for (const Phdr &segment : segments)
            if (segment.p_type == PT_NOTE && file.buildId.empty())
                file.buildId = buildId(segment.p_offset, segment.p_filesz);
        // The first dynamic segment decides the result. A file without one, such as a static
        // program, has no SONAME, and that is not a problem.
        for (const Phdr &segment : segments)
            if (segment.p_type == PT_DYNAMIC)
                return soname(segments, segment, file.soname);
        return {};
    }

private:
    template <typename T> bool copy(std::uint64_t offset, T &into) const
    {
        // Written as a subtraction because offset + sizeof(T) could wrap for a huge offset; the
        // first test keeps the subtraction from going below zero. In a 100-byte file, 64 bytes at
        // offset 40 are refused, as only 60 are left.
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T))
            return false;
        // Copied rather than read through a cast pointer, since an offset from the file need not
        // be aligned for T.
        std::memcpy(&into, bytes_.data() + offset, sizeof(T));
        return true;
    }

    // Rounds up to a multiple of 4, the padding after a note's name and description: 5 becomes 8,
    // while 4 and 0 stay.
    static std::uint64_t aligned(std::uint64_t size) { return (size + 3) & ~std::uint64_t{3}; }

    // Walks the notes of one segment. A note that does not fit ends the walk with an empty result,
    // which the report shows as no build-id, not as a problem.
    std::string buildId(std::uint64_t offset, std::uint64_t size) const
    {
        const std::uint64_t end = offset + size;
        while (offset + sizeof(Nhdr) <= end) {
            Nhdr note;
            if (!copy(offset, note))
                return {};
            const std::uint64_t name = offset + sizeof(Nhdr);
            const std::uint64_t description = name + aligned(note.n_namesz);
            // The description must end inside both the segment and the file, because the lines
            // below read it straight from memory. The name lies before it and is covered by the
            // same test.
            if (description + note.n_descsz > end || description + note.n_descsz > bytes_.size())
                return {};
            // The name's size counts its terminating zero, so four bytes are compared. Such a note
            // at offset 0 has its 12-byte header, the name at 12 and the description at 16.
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
                std::memcmp(bytes_.data() + name, "GNU", 4) == 0)
                return hexOf(bytes_.data() + description, note.n_descsz);
            // Moves on by at least the header's size, even for a note with empty name and
            // description, so the loop comes to an end.
            offset = description + aligned(note.n_descsz);
        }
        return {};
    }

    // The file offset of a virtual address, through the segment that loads it.
    std::optional<std::uint64_t> offsetOf(const std::vector<Phdr> &segments,
                                          std::uint64_t address) const
    {
        // Measured against p_filesz, as memory beyond it is zero-filled and has no place in the
        // file. With p_vaddr 0x2000 and p_offset 0x1000, the address 0x2340 lies at file offset
        // 0x1340.
        for (const Phdr &segment : segments)
            if (segment.p_type == PT_LOAD && address >= segment.p_vaddr &&
                address - segment.p_vaddr < segment.p_filesz)
                return segment.p_offset + (address - segment.p_vaddr);
        return std::nullopt;
    }

    // DT_STRTAB holds a virtual address and DT_SONAME an offset into the table found there. The
    // two may come in either order, so both are gathered first and joined after the loop.
    std::string soname(const std::vector<Phdr> &segments, const Phdr &dynamic,
                       std::string &into) const
    {
        std::optional<std::uint64_t> strings;
        std::optional<std::uint64_t> name;
        for (std::uint64_t at = 0; at + sizeof(Dyn) <= dynamic.p_filesz; at += sizeof(Dyn)) {
            Dyn entry;
            if (!copy(dynamic.p_offset + at, entry))
                return "the dynamic section lies past the end of the file";
            // DT_NULL closes the list; entries behind it are not part of it.
            if (entry.d_tag == DT_NULL)
                break;
            if (entry.d_tag == DT_STRTAB)
                strings = offsetOf(segments, entry.d_un.d_ptr);
            if (entry.d_tag == DT_SONAME)
                name = entry.d_un.d_val;
        }
        if (!name)
            return {};
        // The table counts as missing too when no loaded segment holds its address.
        if (!strings || *strings + *name >= bytes_.size())
            return "DT_SONAME points past the end of the file";
        const auto *start = bytes_.data() + *strings + *name;
        // The search stops at the end of the file, so a name that runs up to it is reported
        // instead of read beyond it.
        const auto *end = static_cast<const unsigned char *>(
            std::memchr(start, 0, bytes_.size() - (*strings + *name)));
        if (end == nullptr)
            return "DT_SONAME has no terminating zero";
        into.assign(start, end);
        return {};
    }

    std::span<const unsigned char> bytes_;
};

std::string elfProblems(std::span<const unsigned char> bytes, LibraryFile &file)
{
    // The size is tested first: the magic, class and data bytes used here all lie within the first
    // EI_NIDENT bytes.
    if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
        return "not an ELF file";
    // ElfReader copies the fields as they lie and swaps no bytes, so a big-endian file is turned
    // away before it gets there.
    if (bytes[EI_DATA] != ELFDATA2LSB)
        return "not a little-endian ELF file";
    if (bytes[EI_CLASS] == ELFCLASS64)
        return ElfReader<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn, Elf64_Nhdr>(bytes).read(file);
    if (bytes[EI_CLASS] == ELFCLASS32)
        return ElfReader<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn, Elf32_Nhdr>(bytes).read(file);
    return "an ELF file of unknown class";
}

// null keeps "no answer" apart from an answer that is an empty text.
nlohmann::json textOrNull(const std::optional<std::string> &text)
{
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The quotes let an empty answer, "", be told from one that is missing, which shows the reason
// instead.
std::string quoted(const DriverText &text)
{
    return text.text ? "\"" + kit::quotable(*text.text) + "\"" : "none (" + text.why + ")";
}

// The arguments are joined with single spaces for display; identityJson keeps them as a list.
std::string joinedArguments(const std::vector<std::string> &arguments)
{
    std::string joined;
    for (const std::string &argument : arguments)
        joined += (joined.empty() ? "" : " ") + argument;
    return joined;
}

// An open file of the path that will not block on a FIFO or a device; -1
// with errno when there is none.
int openWithoutBlocking(const std::string &path)
{
    // With O_NONBLOCK, opening a FIFO for reading returns at once even if no one writes to it.
    // O_NOCTTY keeps a terminal from becoming the checker's controlling one.
    return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Whole MiB where it comes out even, else KiB rounded down: 8388608 gives "8 MiB", 1572864 gives
// "1536 KiB".
std::string sizeText(std::uintmax_t bytes)
{
    return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB"
                                  : std::to_string(bytes >> 10) + " KiB";
}

// What keeps the open file from being read as an input of at most limit
// bytes, or empty.
std::string unreadable(int file, std::uintmax_t limit)
{
    struct stat status
    {
    };
    // Asks about the open descriptor, not the path, so the file examined is the one read later
    // even if the path is replaced in between.
    if (::fstat(file, &status) != 0)
        return std::string("cannot examine the file: ") + std::strerror(errno);
    if (S_ISDIR(status.st_mode))
        return "a folder, not a regular file";
    if (!S_ISREG(status.st_mode))
        return "not a regular file (a FIFO, socket or device)";
    // A file of exactly limit bytes is still accepted.
    if (static_cast<std::uintmax_t>(status.st_size) > limit)
        return std::to_string(status.st_size) + " bytes, more than the " + sizeText(limit) +
               " a file may have here";
    return {};
}

} // namespace

// If the path is refused before reading, bytes is left as it was; if reading fails later, bytes is
// emptied. An empty file succeeds with no bytes.
std::string readInputFile(const std::string &path, std::uintmax_t limit,
                          std::vector<unsigned char> &bytes)
{
    const int file = openWithoutBlocking(path);
    if (file < 0)
        return std::string("cannot open the file: ") + std::strerror(errno);
    if (std::string why = unreadable(file, limit); !why.empty()) {
        ::close(file);
        return why;
    }
    // Read to the end even when the file grows meanwhile, but never past
    // the limit: one byte more than it tells the file is too large.
    bytes.assign(64 * 1024, 0);
    std::size_t size = 0;
    for (;;) {
        // Tested before the buffer grows: here size is at most limit, so a resize capped at limit
        // + 1 still adds room. A read therefore never asks for zero bytes, and a count of 0 can
        // only mean the end of the file.
        if (size > limit) {
            ::close(file);
            bytes.clear();
            return "grew past the " + sizeText(limit) + " a file may have here";
        }
        if (size == bytes.size())
            bytes.resize(std::min<std::uintmax_t>(bytes.size() * 2, limit + 1));
        const ssize_t count = ::read(file, bytes.data() + size, bytes.size() - size);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            // Saved first, as close() may change errno.
            const int error = errno;
            ::close(file);
            bytes.clear();
            return std::string("cannot read the file: ") + std::strerror(error);
        }
        if (count == 0)
            break;
        size += static_cast<std::size_t>(count);
    }
    ::close(file);
    bytes.resize(size);
    return {};
}

std::string libraryRefusal(const std::string &path)
{
    // The test is for any slash, so "driver.so" is refused and "./driver.so" goes on.
    if (path.find('/') == std::string::npos)
        return "a name without a folder, which the loader would search for where the report "
               "cannot tell: give a path, such as ./" +
               path;
    const int file = openWithoutBlocking(path);
    if (file < 0)
        return {};
    std::string why = unreadable(file, kLibraryLimit);
    ::close(file);
    return why;
}

void readDriverTexts(Isolation &isolation, const std::string &library,
                     std::chrono::milliseconds limit, Identity &identity)
{
    using contract::Id;
    // The work runs in a forked child, where a change to identity would be lost with the process.
    // Each result is therefore sent as a message as soon as it is known, and what was sent before
    // a crash still counts.
    const ChildOutcome outcome = isolation.run(limit, [&](Channel &channel) {
        Driver driver(library, channel);
        // Makes one message of one call: the field with either its text or why there is none. A
        // missing function is caught here, so it costs only its own field.
        const auto send = [&](const char *field, const auto &call) {
            nlohmann::json text = {{"field", field}};
            try {
                const Answer answer = call();
                if (answer.succeeded)
                    text["text"] = answer.text;
                else
                    text["why"] = std::string(contract::function(answer.function).name) +
                                  " answered " + answer.describe();
            } catch (const MissingFunction &missing) {
                text["why"] = std::string(contract::function(missing.id).name) + " is not exported";
            }
            channel.send({{"identity", std::move(text)}});
        };
        // Needs no open reader, so it is asked first and its text is already sent if opening the
        // reader breaks the driver.
        send("libraryInformation", [&] { return driver.call<Id::ICC_Reader_Libinfo>(); });
        std::int64_t handle = 0;
        try {
            // Both remaining texts need the handle, so when the reader does not open, each of them
            // gets that as its reason.
            const Answer open = driver.call<Id::ICC_Reader_Open>("AUTO");
            if (open.succeeded)
                handle = open.status;
            else
                for (const char *field : {"readerVersion", "deviceIdentifier"})
                    channel.send(
                        {{"identity",
                          {{"field", field},
                           {"why", "ICC_Reader_Open(\"AUTO\") answered " + open.describe()}}}});
        } catch (const MissingFunction &) {
            for (const char *field : {"readerVersion", "deviceIdentifier"})
                channel.send(
                    {{"identity", {{"field", field}, {"why", "ICC_Reader_Open is not exported"}}}});
        }
        // Still zero when opening failed; the reasons are sent by then and there is nothing to
        // close.
        if (handle == 0)
            return;
        send("readerVersion", [&] { return driver.call<Id::ICC_Reader_Version>(handle); });
        send("deviceIdentifier", [&] { return driver.call<Id::ICC_Reader_GetDevID>(handle); });
        // Closing comes last, with both texts sent, so a driver that breaks here loses none of
        // them. Its answer is not looked at.
        try {
            driver.call<Id::ICC_Reader_Close>(handle);
        } catch (const MissingFunction &) {
            // A reader that stays open ends with the child.
        }
    });
    // These names must match the field names the child sends; a message with another name is
    // dropped.
    const std::pair<const char *, DriverText *> fields[] = {
        {"libraryInformation", &identity.libraryInformation},
        {"readerVersion", &identity.readerVersion},
        {"deviceIdentifier", &identity.deviceIdentifier}};
    // The child's messages also include ones without an identity, such as the "done" that ends a
    // run.
    for (const nlohmann::json &message : outcome.messages) {
        const auto found = message.find("identity");
        if (found == message.end() || !found->is_object())
            continue;
        const std::string field = found->value("field", std::string());
        for (const auto &[name, into] : fields) {
            if (field != name)
                continue;
            if (found->contains("text") && (*found)["text"].is_string())
                into->text = (*found)["text"].get<std::string>();
            else
                into->why = found->value("why", std::string("no answer"));
        }
    }
    // Covers fields no message came for. If the driver crashes in ICC_Reader_Version, the library
    // text stays, and version and device identifier both get the child's failure as their reason.
    for (const auto &[name, into] : fields)
        if (!into->text && into->why.empty())
            into->why =
                outcome.finished ? "no answer" : "the process that asked ended: " + outcome.failure;
}

LibraryFile inspectLibraryFile(const std::string &path)
{
    LibraryFile file;
    std::error_code error;
    // Follows symbolic links, so the report names the file that was really read.
    const std::filesystem::path resolved = std::filesystem::canonical(path, error);
    if (error) {
        file.problem = "cannot resolve the path: " + error.message();
        return file;
    }
    file.resolvedPath = resolved.string();
    std::vector<unsigned char> bytes;
    if (std::string why = readInputFile(resolved.string(), kLibraryLimit, bytes); !why.empty()) {
        file.problem = why;
        return file;
    }
    // Counted from the bytes read, so size and hash agree even if the file changed meanwhile.
    file.size = bytes.size();
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), bytes.data());
    unsigned char digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    file.sha256 = hexOf(digest, sizeof digest);
    // Comes after the hash, so a file with broken ELF headers, or none, is still identified by its
    // SHA-256.
    file.problem = elfProblems(bytes, file);
    return file;
}

// 86400 gives "1970-01-02T00:00:00Z". gmtime_r converts to UTC, which the fixed Z states.
std::string utcTimestamp(std::int64_t secondsSinceEpoch)
{
    const std::time_t time = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm utc{};
    ::gmtime_r(&time, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string identityText(const Identity &identity)
{
    const LibraryFile &file = identity.file;
    // Falls back to the path as given when it could not be resolved.
    std::string text =
        "  file      " + (file.resolvedPath.empty() ? identity.library : file.resolvedPath);
    // No hash means the file was not read, and its size of 0 would mislead.
    if (!file.sha256.empty())
        text += ", " + std::to_string(file.size) + " bytes, SHA-256 " + file.sha256;
    text += "\n";
    text += "  SONAME    " + (file.soname.empty() ? std::string("none") : file.soname) +
            ", build-id " + (file.buildId.empty() ? std::string("none") : file.buildId) + "\n";
    if (!file.problem.empty())
        text += "  problem   " + file.problem + "\n";
    text += "  driver    " + quoted(identity.libraryInformation) + "\n";
    text += "  reader    version " + quoted(identity.readerVersion) + ", device " +
            quoted(identity.deviceIdentifier) + "\n";
    text += "  checker   " + identity.checker + ", started " + identity.startTime + "\n";
    text += "  options   " + joinedArguments(identity.arguments) + "\n";
    return text;
}

// Every property is listed even when its value is empty. A text the driver did not give becomes
// "", without its reason.
std::vector<std::pair<std::string, std::string>> identityProperties(const Identity &identity)
{
    const auto textOf = [](const DriverText &text) { return text.text.value_or(""); };
    return {{"library", identity.library},
            {"libraryPath", identity.file.resolvedPath},
            {"librarySize", std::to_string(identity.file.size)},
            {"librarySha256", identity.file.sha256},
            {"librarySoname", identity.file.soname},
            {"libraryBuildId", identity.file.buildId},
            {"libraryInformation", textOf(identity.libraryInformation)},
            {"readerVersion", textOf(identity.readerVersion)},
            {"deviceIdentifier", textOf(identity.deviceIdentifier)},
            {"cardType", std::to_string(identity.cardType)},
            {"checker", identity.checker},
            {"options", joinedArguments(identity.arguments)},
            {"startTime", identity.startTime}};
}

nlohmann::json identityJson(const Identity &identity)
{
    const LibraryFile &file = identity.file;
    nlohmann::json library = {{"path", identity.library}, {"resolvedPath", file.resolvedPath},
                              {"size", file.size},        {"sha256", file.sha256},
                              {"soname", file.soname},    {"buildId", file.buildId}};
    // The key is there only when something was wrong.
    if (!file.problem.empty())
        library["problem"] = file.problem;
    nlohmann::json json = {{"library", std::move(library)},
                           {"libraryInformation", textOrNull(identity.libraryInformation.text)},
                           {"readerVersion", textOrNull(identity.readerVersion.text)},
                           {"deviceIdentifier", textOrNull(identity.deviceIdentifier.text)},
                           {"cardType", identity.cardType},
                           {"checker", identity.checker},
                           {"options", identity.arguments},
                           {"startTime", identity.startTime}};
    // Holds the reason for each text that is null above, under the same key; left out when all
    // three were given.
    nlohmann::json unavailable = nlohmann::json::object();
    for (const auto &[name, text] : {std::pair{"libraryInformation", &identity.libraryInformation},
                                     std::pair{"readerVersion", &identity.readerVersion},
                                     std::pair{"deviceIdentifier", &identity.deviceIdentifier}})
        if (!text->text)
            unavailable[name] = text->why;
    if (!unavailable.empty())
        json["unavailable"] = std::move(unavailable);
    return json;
}

} // namespace sscard::check
