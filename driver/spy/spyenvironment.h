// The environment through which sscard-spy, a test or a bench tells the spy
// what to do: each variable's name, and the value that turns a switch on.
// The spy reads them when it is loaded, sscard-spy sets them.
#pragma once

namespace sscard::spy {

// The driver the spy forwards to (default: the one beside the spy).
inline constexpr const char kTargetVariable[] = "SSCARD_SPY_TARGET";
// The record's file (default: standard error).
inline constexpr const char kLogVariable[] = "SSCARD_SPY_LOG";
// The record's form: kJsonLines for one JSON object per line.
inline constexpr const char kFormatVariable[] = "SSCARD_SPY_FORMAT";
inline constexpr const char kJsonLines[] = "jsonl";
// kSwitchOn: no times, durations or thread numbers.
inline constexpr const char kDiffableVariable[] = "SSCARD_SPY_DIFFABLE";
// kShown: the cardholder's data in clear.
inline constexpr const char kCardholderDataVariable[] = "SSCARD_SPY_CARDHOLDER_DATA";
inline constexpr const char kShown[] = "show";
// kSwitchOn: the driver in a host process of its own.
inline constexpr const char kIsolateVariable[] = "SSCARD_SPY_ISOLATE";
// Seconds an isolated call may take.
inline constexpr const char kCallTimeoutVariable[] = "SSCARD_SPY_CALL_TIMEOUT";
// The link of another name to the spy that sscard-spy made for a program,
// removed by the spy once loaded.
inline constexpr const char kAliasVariable[] = "SSCARD_SPY_ALIAS";

inline constexpr const char kSwitchOn[] = "1";

} // namespace sscard::spy
