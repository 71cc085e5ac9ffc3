// The spy's record: one line (or JSON object) per call, written whole with
// one write() under a mutex, and a summary per function at process exit.
#pragma once

#include "callrecord.h"
#include "drivercontract.h"

#include <array>
#include <mutex>
#include <string>
#include <vector>

namespace sscard::spy {

// One function's calls, for the summary.
struct Totals
{
    long long calls = 0;
    long long failures = 0;
    long long notes = 0;
    std::vector<long long> microseconds;
};

struct SummaryRow
{
    std::string_view function;
    long long calls = 0;
    long long failures = 0;
    long long notes = 0;
    long long median = 0;
    long long percentile95 = 0;
    long long largest = 0;
    long long total = 0;
};

// The functions that were called, by total time, longest first.
std::vector<SummaryRow> summarize(const std::array<Totals, contract::kFunctionCount> &totals);
std::string formatSummary(const std::vector<SummaryRow> &rows, bool json);

class Recorder
{
public:
    // SSCARD_SPY_LOG names the file (appended to; default standard error),
    // SSCARD_SPY_FORMAT=jsonl chooses JSON lines.
    static Recorder &get();

    void call(contract::Id id, const kit::Record &record);
    // A line of the spy's own, e.g. where the calls go.
    void spyLine(const std::string &text);

    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

private:
    Recorder();
    void write(const std::string &text);

    int fd_ = 2;
    bool json_ = false;
    std::mutex mutex_;
    std::array<Totals, contract::kFunctionCount> totals_;
};

} // namespace sscard::spy
