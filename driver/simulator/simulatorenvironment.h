// The environment that configures the simulator: each variable's name, for
// the simulator, the tests and the benches.  Read by the simulator itself;
// a tool that runs it sets them.
#pragma once

namespace sim {

// A card image of one's own (default: the compiled-in card).
inline constexpr const char kCardVariable[] = "SSCARD_SIM_CARD";
// A file of fault rules.
inline constexpr const char kFaultsVariable[] = "SSCARD_SIM_FAULTS";
// A file to which one line per driver call is appended.
inline constexpr const char kTraceVariable[] = "SSCARD_SIM_TRACE";
// kTraceShown: the trace shows the cardholder's data in clear.
inline constexpr const char kTraceCardholderDataVariable[] = "SSCARD_SIM_TRACE_CARDHOLDER_DATA";
inline constexpr const char kTraceShown[] = "show";

} // namespace sim
