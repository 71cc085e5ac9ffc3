#include "target.h"

#include "recorder.h"
#include "spyenvironment.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>

#ifndef SSCARD_SPY_DEFAULT_TARGET_NAME
#error "SSCARD_SPY_DEFAULT_TARGET_NAME: the build names the driver the spy forwards to"
#endif

namespace sscard::spy {

namespace {

// The driver installed with the spy: in the folder above the spy's own.
std::string defaultPath()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void *>(&defaultPath), &info) == 0 ||
        info.dli_fname == nullptr)
        return SSCARD_SPY_DEFAULT_TARGET_NAME;
    std::string own = info.dli_fname;
    char resolved[PATH_MAX];
    if (::realpath(own.c_str(), resolved) != nullptr)
        own = resolved;
    const std::string path = own.substr(0, own.rfind('/')) + "/../" SSCARD_SPY_DEFAULT_TARGET_NAME;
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
    recorder.spyLine(
        "forwarding to " + path_ + (missing.empty() ? std::string() : "; it lacks" + missing) +
        (recorder.form().cardholderDataShown ? "; the cardholder's data is shown in clear"
                                             : std::string()));
}

std::string Target::failure(contract::Id id) const
{
    if (!loadFailure_.empty())
        return "sscard-spy: " + path_ + ": " + loadFailure_;
    return "sscard-spy: " + path_ + " has no function " + std::string(contract::function(id).name);
}

} // namespace sscard::spy
