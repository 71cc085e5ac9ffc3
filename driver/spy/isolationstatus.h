// The statuses an isolated call answers when the driver's host process
// fails it, from the bench's own range -9000 to -9099, which neither the
// simulator nor a driver's documented statuses use.
#pragma once

namespace sscard::spy {

// The host process died in the call (a signal, or the driver ended it).
inline constexpr int kDriverHostDied = -9010;
// The call took longer than --call-timeout; its host process was stopped.
inline constexpr int kCallTimeLimit = -9011;
// A reader handle opened in a host process that has since died.
inline constexpr int kStaleReaderHandle = -9012;
// The host process could not be started, or died while loading the driver.
inline constexpr int kHostNotStarted = -9013;

} // namespace sscard::spy
