// The spy's record: a start line before each call is forwarded, one line (or
// JSON object) when it returns, written whole with one write() under a
// mutex, and a summary per function when the process ends.  Whatever ends
// the process, the record says so: exit() and _exit() write the calls still
// in flight and the summary; a fatal signal writes the call it struck
// ("crashed: SIGSEGV"), SIGTERM, SIGINT and SIGHUP the calls in flight
// ("did not return: ended by SIGTERM after 12.3 s"), both with the summary,
// and the process then ends by the signal as it would have; SIGKILL leaves
// the start line.  A record that cannot be written never changes the
// program: it gets no SIGPIPE, and a lost line is said once on stderr.
#pragma once

#include "callrecord.h"
#include "drivercontract.h"
#include "recordwriter.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sscard::spy {

// The record's lines are the kit's; the spy's code names their parts as its own.
using kit::CallHead;
using kit::callHead;
using kit::RecordForm;

class Recorder
{
public:
    // SSCARD_SPY_LOG names the file (appended to, created 0600; default
    // standard error), SSCARD_SPY_FORMAT=jsonl chooses JSON lines,
    // SSCARD_SPY_DIFFABLE=1 the form without times, durations and thread
    // numbers, SSCARD_SPY_CARDHOLDER_DATA=show the cardholder's data in clear.
    static Recorder &get();

    const RecordForm &form() const { return form_; }
    // The calling thread's number, asked of the kernel once a thread.
    static long thread();

    // A call being forwarded: the start line is written at once, and until
    // the call returns its line is the one a signal or the process's end
    // writes.
    class InFlight
    {
    public:
        InFlight(Recorder &recorder, contract::Id id, const CallHead &head);
        ~InFlight();
        InFlight(const InFlight &) = delete;
        InFlight &operator=(const InFlight &) = delete;

    private:
        std::size_t slot_;
    };

    void call(contract::Id id, const CallHead &head, const kit::Record &record);
    // A line of the spy's own, e.g. where the calls go.
    void spyLine(const std::string &text);

    // The calls in flight with their fate, and the summary: once, whichever
    // way the process ends first.  Async-signal-safe.
    void end(const char *fate, int signal);
    // end() when a call was recorded in this process.
    static void endIfStarted(const char *fate);

    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    static constexpr std::size_t kSlots = 64;

private:
    Recorder();
    ~Recorder() = default;

    struct Totals
    {
        long long calls = 0;
        long long failures = 0;
        long long notes = 0;
        long long total = 0;
        std::vector<long long> microseconds;
    };
    // A call in flight, as the signal handlers read it.
    struct Slot
    {
        std::atomic<int> state{0};
        long thread = 0;
        std::size_t function = 0;
        const CallHead *head = nullptr;
        std::int64_t startNanoseconds = 0;
    };

    void open(const char *path);
    // saysInClear: the line is the tool's own and says the data is in clear.
    void write(std::string_view text, bool saysInClear = false);
    // Async-signal-safe: no lock, no allocation.
    bool writeAll(const char *data, std::size_t size);
    void lost(int error);
    void resetAfterFork();
    // Appends the summary to out; the totals' mutex is held.
    void appendSummary(kit::SafeText &out);

    RecordForm form_;
    std::string path_;
    int fd_ = 2;
    bool regular_ = false;
    bool needsNewline_ = false;
    bool broken_ = false;
    bool complained_ = false;
    bool clearSaid_ = false; // the run's first line said the data is in clear
    std::mutex writeMutex_;
    std::mutex totalsMutex_;
    std::array<Totals, contract::kFunctionCount> totals_;
    std::array<Slot, kSlots> slots_;
    std::atomic<bool> ended_{false};
};

} // namespace sscard::spy
