#include "driverfolder.h"

#include <dlfcn.h>

#include <filesystem>
#include <set>
#include <string_view>

namespace sscard::check {

namespace {

// The library a failed dlopen could not find, from the loader's message
//   libsscardsibling.so: cannot open shared object file: No such file or directory
// empty when the failure is another, or names a path.
std::string missingLibrary(const char *message)
{
    constexpr std::string_view kNotFound = ": cannot open shared object file";
    const std::string_view text = message != nullptr ? message : "";
    const std::size_t at = text.find(kNotFound);
    if (at == std::string_view::npos || text.substr(0, at).find('/') != std::string_view::npos)
        return {};
    return std::string(text.substr(0, at));
}

// The file name lies in one of folders, as a regular file.
std::string besideIn(const std::set<std::filesystem::path> &folders, const std::string &name)
{
    for (const std::filesystem::path &folder : folders) {
        std::error_code error;
        const std::filesystem::path candidate = folder / name;
        if (std::filesystem::is_regular_file(candidate, error))
            return candidate.string();
    }
    return {};
}

void *openFrom(const std::string &path, int flags, const std::set<std::filesystem::path> &folders,
               std::set<std::string> &tried)
{
    for (;;) {
        if (void *library = ::dlopen(path.c_str(), flags))
            return library;
        const std::string missing = missingLibrary(::dlerror());
        const std::string beside = missing.empty() ? std::string() : besideIn(folders, missing);
        if (beside.empty() || !tried.insert(missing).second ||
            openFrom(beside, RTLD_NOW | RTLD_LOCAL, folders, tried) == nullptr)
            return ::dlopen(path.c_str(), flags); // fails again, for dlerror() to say why
    }
}

} // namespace

void *openWithItsFolder(const std::string &path, int flags)
{
    std::set<std::filesystem::path> folders;
    const std::filesystem::path named(path);
    if (named.has_parent_path())
        folders.insert(named.parent_path());
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(named, error);
    if (!error)
        folders.insert(real.parent_path());
    std::set<std::string> tried;
    return openFrom(path, flags, folders, tried);
}

} // namespace sscard::check
