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

class Target
{
public:
    // Loads the target on first use and records once where the calls go.
    static const Target &get();

    const std::string &path() const { return path_; }
    // The target's entry point, or nullptr when the call cannot be forwarded.
    void *entry(contract::Id id) const { return entries_[static_cast<std::size_t>(id)]; }
    // Why entry(id) is nullptr: names the file and the reason.
    std::string failure(contract::Id id) const;

private:
    Target();

    std::string path_;
    std::string loadFailure_;
    std::array<void *, contract::kFunctionCount> entries_{};
};

} // namespace sscard::spy
