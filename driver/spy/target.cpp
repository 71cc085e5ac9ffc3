#include "target.h"

#include "recorder.h"

#include <dlfcn.h>

#include <cstdlib>

#ifndef SSCARD_SPY_DEFAULT_TARGET
#error "SSCARD_SPY_DEFAULT_TARGET: the build names the driver the spy forwards to"
#endif

namespace sscard::spy {

namespace {

std::string configuredPath()
{
    const char *path = std::getenv("SSCARD_SPY_TARGET");
    return path != nullptr && *path != '\0' ? path : SSCARD_SPY_DEFAULT_TARGET;
}

// The C library's own dlopen.  A sanitizer's dlopen refuses RTLD_DEEPBIND;
// the spy needs it so that the target's calls to its own functions reach
// those functions and not the spy, which the program's global scope puts
// first.  A sanitized target lists the sanitizer's runtime among its own
// dependencies, so its allocations still go to that runtime.
using DlopenFunction = void *(*)(const char *, int);
DlopenFunction loaderDlopen()
{
    static const auto function = [] {
        void *next = dlsym(RTLD_NEXT, "dlopen");
        return next != nullptr ? reinterpret_cast<DlopenFunction>(next) : &dlopen;
    }();
    return function;
}

const void *ownBase()
{
    Dl_info info{};
    dladdr(reinterpret_cast<const void *>(&ownBase), &info);
    return info.dli_fbase;
}

} // namespace

const Target &Target::get()
{
    static const Target target;
    return target;
}

Target::Target()
    : path_(configuredPath())
{
    Recorder &recorder = Recorder::get();
    if (path_.front() != '/') {
        loadFailure_ = "not an absolute path";
        recorder.spyLine("cannot forward to " + path_ + ": " + loadFailure_);
        return;
    }
    void *handle = loaderDlopen()(path_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (handle == nullptr) {
        const char *reason = dlerror();
        loadFailure_ = reason != nullptr ? reason : "cannot be loaded";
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
                     (missing.empty() ? std::string() : "; it lacks" + missing));
}

std::string Target::failure(contract::Id id) const
{
    if (!loadFailure_.empty())
        return "sscard-spy: " + path_ + ": " + loadFailure_;
    return "sscard-spy: " + path_ + " has no function " + std::string(contract::function(id).name);
}

} // namespace sscard::spy
