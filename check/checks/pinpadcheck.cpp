// The PIN pad's own time limit: with nobody typing, ICC_Reader_GetPassword
// gives up when its timeoutSeconds have passed, not when the checker's time
// limit ends the call.
#include "checkwork.h"

#include <chrono>
#include <cstdio>

namespace sscard::check::work {

using contract::Id;

namespace {

// Short enough for a CI run, long enough for a reader to show its prompt.
constexpr int kShortSeconds = 3;
// What a reader may take beyond the time limit it was given.
constexpr int kGraceSeconds = 2;

void pinPadTimeLimit(Context &context)
{
    const std::int64_t handle = context.openReader();
    const auto start = std::chrono::steady_clock::now();
    const Answer entry = context.driver.call<Id::ICC_Reader_GetPassword>(
        handle, kPinPrompt, kPinMaxLength, kShortSeconds);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char took[64];
    std::snprintf(took, sizeof took, "after %.1f s", seconds);
    const std::string asked =
        "ICC_Reader_GetPassword with a time limit of " + std::to_string(kShortSeconds) + " s";
    const std::string answered =
        entry.succeeded ? std::string("an entry") : std::to_string(entry.status);
    if (seconds > kShortSeconds + kGraceSeconds)
        context.fail(asked + " answered " + answered + " " + took + ", more than " +
                         std::to_string(kGraceSeconds) + " s past its limit",
                     kind::kTimeLimit, Id::ICC_Reader_GetPassword);
    if (entry.succeeded) {
        // Someone typed, or the pad held an entry (the simulator's card
        // image may): the time limit was not reached, so it is not shown.
        context.report({}, Outcome::Skip,
                       asked + " answered an entry " + took +
                           ": a key was pressed or the PIN pad held an entry, so its time "
                           "limit is not shown");
        return;
    }
    context.pass(asked + " answered " + entry.describe() + " " + took);
}

} // namespace

std::vector<Check> pinPadChecks()
{
    return {
        {.group = "changes",
         .name = "PIN pad time limit",
         .dependsOn = {kNeedsOpenReader},
         .work = pinPadTimeLimit,
         // A pad that keeps its limit is not stopped by a shorter
         // --timeout.
         .minimumLimit = std::chrono::seconds(kShortSeconds + kGraceSeconds + 1),
         .needs = Permission::PinPad},
    };
}

} // namespace sscard::check::work
