#include "target.h"

#include "recorder.h"
#include "spyenvironment.h"

#include <dlfcn.h>

#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#ifndef SSCARD_SPY_DEFAULT_TARGET_NAME
#error "SSCARD_SPY_DEFAULT_TARGET_NAME: the build names the driver the spy forwards to"
#endif

namespace sscard::spy {

namespace {

// The file mapped at address, as /proc/self/maps names it: the kernel's
// own path of the file, whatever name it was opened by.
std::string mappedFile(const void *address)
{
    std::ifstream maps("/proc/self/maps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::string line;
    while (std::getline(maps, line)) {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        int pathAt = 0;
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %*s %*s %*s %*s %n", &begin, &end,
                        &pathAt) < 2 ||
            pathAt == 0 || at < begin || at >= end)
            continue;
        const std::string path = line.substr(std::size_t(pathAt));
        // A file removed since it was mapped is no file to run anything beside.
        return path.starts_with("/") && !path.ends_with(" (deleted)") ? path : std::string();
    }
    return {};
}

// The driver installed with the spy: in the folder above the spy's own.
std::string defaultPath()
{
    const std::string &own = spyFile();
    if (own.empty())
        return SSCARD_SPY_DEFAULT_TARGET_NAME;
    const std::string path = own.substr(0, own.rfind('/')) + "/../" SSCARD_SPY_DEFAULT_TARGET_NAME;
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// How the target is bound.  Deeply, so that its calls to its own functions
// reach those functions and not the spy that the program's scope puts first.
// A sanitizer's runtime refuses that (a deep-bound library would bypass its
// allocator); under one the target is bound as the program would bind it,
// and its calls to its own functions pass through the spy unrecorded.
int bindingFlags()
{
    for (const char *runtime : {"__asan_init", "__tsan_init", "__msan_init", "__hwasan_init"})
        if (dlsym(RTLD_DEFAULT, runtime) != nullptr)
            return RTLD_NOW | RTLD_LOCAL;
    return RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
}

const void *ownBase()
{
    Dl_info info{};
    dladdr(reinterpret_cast<const void *>(&ownBase), &info);
    return info.dli_fbase;
}

} // namespace

const std::string &spyFile()
{
    static const std::string file = [] {
        const void *own = reinterpret_cast<const void *>(&spyFile);
        std::string mapped = mappedFile(own);
        if (!mapped.empty())
            return mapped;
        // Without /proc: the name it was loaded by, which is right while
        // the spy is being loaded.
        Dl_info info{};
        char resolved[PATH_MAX];
        if (::dladdr(own, &info) != 0 && info.dli_fname != nullptr &&
            ::realpath(info.dli_fname, resolved) != nullptr)
            return std::string(resolved);
        return std::string();
    }();
    return file;
}

std::string Target::configuredPath()
{
    const char *path = std::getenv(kTargetVariable);
    return path != nullptr && *path != '\0' ? path : defaultPath();
}

thread_local int InsideTarget::depth_ = 0;
thread_local bool Target::loading_ = false;

const Target &Target::get()
{
    static const Target target;
    return target;
}

Target::Target()
    : path_(configuredPath())
{
    Recorder &recorder = Recorder::get();
    if (path_.empty() || path_.front() != '/') {
        loadFailure_ = "not an absolute path";
        recorder.spyLine("cannot forward to " + path_ + ": " + loadFailure_);
        return;
    }
    void *handle = nullptr;
    {
        // The target's initialisers may call its own functions.
        const InsideTarget inside;
        loading_ = true;
        handle = dlopen(path_.c_str(), bindingFlags());
        loading_ = false;
    }
    if (handle == nullptr) {
        // The loader's message starts with the path, which failure() names already.
        const char *reason = dlerror();
        loadFailure_ = reason != nullptr ? reason : "cannot be loaded";
        if (loadFailure_.rfind(path_ + ": ", 0) == 0)
            loadFailure_.erase(0, path_.size() + 2);
        recorder.spyLine("cannot forward to " + path_ + ": " + loadFailure_);
        return;
    }
    std::string missing;
    for (const contract::Function &function : contract::functions()) {
        void *entry = dlsym(handle, std::string(function.name).c_str());
        Dl_info info{};
        if (entry != nullptr && dladdr(entry, &info) != 0 && info.dli_fbase == ownBase()) {
            loadFailure_ = "is the spy itself";
            entries_.fill(nullptr);
            recorder.spyLine("cannot forward to " + path_ + ": " + loadFailure_);
            return;
        }
        entries_[static_cast<std::size_t>(function.id)] = entry;
        if (entry == nullptr)
            missing += " " + std::string(function.name);
    }
    recorder.spyLine("forwarding to " + path_ +
                     (missing.empty() ? std::string() : "; it lacks" + missing) +
                     (recorder.form().cardholderDataShown ? "; " + std::string(kit::kShownInClear)
                                                          : std::string()));
}

std::string Target::failure(contract::Id id) const
{
    if (!loadFailure_.empty())
        return "sscard-spy: " + path_ + ": " + loadFailure_;
    return "sscard-spy: " + path_ + " has no function " + std::string(contract::function(id).name);
}

} // namespace sscard::spy
