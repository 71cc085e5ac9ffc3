// The real driver behind the spy: loaded once, on the first call, from
// SSCARD_SPY_TARGET or the path the build was configured with.
#pragma once

#include "drivercontract.h"

#include <array>
#include <string>

namespace sscard::spy {

// What every call answers that the spy cannot forward; a failure for every
// kind of return value.
inline constexpr int kNotForwarded = -100;

// Marks the calling thread as inside a call into the target for its
// lifetime: a driver call that arrives meanwhile is the target calling one
// of its own functions, not a call of the program's.
class InsideTarget
{
public:
    InsideTarget() { ++depth_; }
    ~InsideTarget() { --depth_; }
    InsideTarget(const InsideTarget &) = delete;
    InsideTarget &operator=(const InsideTarget &) = delete;

    static bool active() { return depth_ > 0; }

private:
    static thread_local int depth_;
};

// The spy library's own file, absolute and with every link resolved, as
// the kernel mapped it: not the name it was loaded under (sscard-spy's
// alias, removed once loaded, or a folder of LD_LIBRARY_PATH relative to a
// working directory the program may since have left).  Empty when it
// cannot be told.  Resolved once, when the spy is loaded.
const std::string &spyFile();

class Target
{
public:
    // Loads the target on first use and records once where the calls go.
    static const Target &get();

    const std::string &path() const { return path_; }
    // SSCARD_SPY_TARGET, or the driver installed with the spy, in the folder
    // above its own.
    static std::string configuredPath();
    // The target's entry point, or nullptr when the call cannot be forwarded.
    void *entry(contract::Id id) const { return entries_[static_cast<std::size_t>(id)]; }
    // Why entry(id) is nullptr: names the file and the reason.
    std::string failure(contract::Id id) const;
    // Whether the calling thread is loading the target, when get() must
    // not be called.
    static bool loadingOnThisThread() { return loading_; }

private:
    Target();

    std::string path_;
    std::string loadFailure_;
    std::array<void *, contract::kFunctionCount> entries_{};
    static thread_local bool loading_;
};

} // namespace sscard::spy
