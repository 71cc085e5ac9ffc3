#include "recorder.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sscard::spy {

namespace {

// The nearest-rank percentile of sorted values.
long long percentile(const std::vector<long long> &sorted, int percent)
{
    const std::size_t rank = (sorted.size() * percent + 99) / 100;
    return sorted[std::max<std::size_t>(rank, 1) - 1];
}

} // namespace

std::vector<SummaryRow> summarize(const std::array<Totals, contract::kFunctionCount> &totals)
{
    std::vector<SummaryRow> rows;
    for (const contract::Function &function : contract::functions()) {
        const Totals &own = totals[static_cast<std::size_t>(function.id)];
        if (own.calls == 0)
            continue;
        std::vector<long long> sorted = own.microseconds;
        std::sort(sorted.begin(), sorted.end());
        SummaryRow row{function.name, own.calls, own.failures, own.notes};
        if (!sorted.empty()) {
            row.median = percentile(sorted, 50);
            row.percentile95 = percentile(sorted, 95);
            row.largest = sorted.back();
            for (const long long microseconds : sorted)
                row.total += microseconds;
        }
        rows.push_back(row);
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const SummaryRow &a, const SummaryRow &b) { return a.total > b.total; });
    return rows;
}

std::string formatSummary(const std::vector<SummaryRow> &rows, bool json)
{
    if (json) {
        nlohmann::json functions = nlohmann::json::array();
        for (const SummaryRow &row : rows)
            functions.push_back({{"function", row.function},
                                 {"calls", row.calls},
                                 {"failures", row.failures},
                                 {"notes", row.notes},
                                 {"medianMicroseconds", row.median},
                                 {"p95Microseconds", row.percentile95},
                                 {"maxMicroseconds", row.largest},
                                 {"totalMicroseconds", row.total}});
        return nlohmann::json{{"summary", functions}}.dump() + "\n";
    }
    long long calls = 0;
    for (const SummaryRow &row : rows)
        calls += row.calls;
    std::string text = "sscard-spy summary: " + std::to_string(calls) + " calls\n";
    char line[160];
    std::snprintf(line, sizeof line, "%-32s %7s %8s %6s %10s %10s %10s %12s\n", "function", "calls",
                  "failures", "notes", "median us", "p95 us", "max us", "total us");
    text += line;
    for (const SummaryRow &row : rows) {
        std::snprintf(line, sizeof line, "%-32.*s %7lld %8lld %6lld %10lld %10lld %10lld %12lld\n",
                      static_cast<int>(row.function.size()), row.function.data(), row.calls,
                      row.failures, row.notes, row.median, row.percentile95, row.largest,
                      row.total);
        text += line;
    }
    return text;
}

Recorder &Recorder::get()
{
    static Recorder recorder;
    return recorder;
}

Recorder::Recorder()
{
    const char *format = std::getenv("SSCARD_SPY_FORMAT");
    json_ = format != nullptr && std::strcmp(format, "jsonl") == 0;
    const char *path = std::getenv("SSCARD_SPY_LOG");
    if (path == nullptr || *path == '\0')
        return;
    // Appended to, so that the lines of several processes sharing the file
    // stay apart.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        fd_ = fd;
        return;
    }
    spyLine(std::string("cannot write the record to ") + path + ": " + std::strerror(errno) +
            "; writing it here");
}

Recorder::~Recorder()
{
    std::lock_guard lock(mutex_);
    const std::vector<SummaryRow> rows = summarize(totals_);
    if (!rows.empty())
        write(formatSummary(rows, json_));
    if (fd_ != 2)
        ::close(fd_);
}

void Recorder::call(contract::Id id, const kit::Record &record)
{
    const std::string text = json_ ? kit::formatJson(record) : kit::formatLine(record);
    std::lock_guard lock(mutex_);
    Totals &totals = totals_[static_cast<std::size_t>(id)];
    ++totals.calls;
    if (!contract::function(id).succeeded(record.status))
        ++totals.failures;
    totals.notes += static_cast<long long>(record.notes.size());
    if (record.microseconds)
        totals.microseconds.push_back(*record.microseconds);
    write(text);
}

void Recorder::spyLine(const std::string &text)
{
    const auto now = std::chrono::system_clock::now();
    const long thread = static_cast<long>(::syscall(SYS_gettid));
    std::string line;
    if (json_)
        line =
            nlohmann::json{{"time", kit::timeStamp(now)}, {"thread", thread}, {"spy", text}}.dump(
                -1, ' ', false, nlohmann::json::error_handler_t::replace) +
            "\n";
    else
        line = kit::timeStamp(now) + " [" + std::to_string(thread) + "] sscard-spy: " + text + "\n";
    std::lock_guard lock(mutex_);
    write(line);
}

// A record that cannot be written is dropped: the call it records must not
// fail for it.
void Recorder::write(const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd_, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        done += static_cast<std::size_t>(written);
    }
}

} // namespace sscard::spy
