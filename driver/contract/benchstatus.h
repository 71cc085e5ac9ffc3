// The statuses the bench gives a driver call itself, when what the driver
// left cannot be taken as its answer or the call did not come back.  A
// handler shows them as it shows a driver's status, in its failure text.
// They lie in -9000 to -9099, a range no driver tool gives another meaning:
// the simulator's injected faults answer -10 to -29 and -90, the spy -100.
#pragma once

namespace sscard::contract {

inline constexpr int kFirstBenchStatus = -9099;
inline constexpr int kLastBenchStatus = -9000;

// The driver wrote past the end of an output buffer (into the guard zone
// that follows it).
inline constexpr int kStatusWrotePastBuffer = -9001;
// The driver left no terminating zero byte within a text buffer's size.
inline constexpr int kStatusUnterminated = -9002;

// A driver run in a host process of its own (sscard-spy --isolate):
// the host process died during the call;
inline constexpr int kStatusHostDied = -9010;
// the host's reply to the call does not decode, which only a host whose
// memory the driver ruined sends: the host is lost as if it had died, and
// the status says so;
inline constexpr int kStatusGarbledReply = kStatusHostDied;
// the call took longer than the time limit, and the host was ended;
inline constexpr int kStatusCallTimedOut = -9011;
// the reader handle was opened in a host that has since been replaced;
inline constexpr int kStatusStaleReaderHandle = -9012;
// the host process could not be started.
inline constexpr int kStatusHostNotStarted = -9013;

constexpr bool isBenchStatus(int status)
{
    return status >= kFirstBenchStatus && status <= kLastBenchStatus;
}

} // namespace sscard::contract
