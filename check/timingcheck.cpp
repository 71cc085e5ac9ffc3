// Each read-only call timed, and the memory the calls leave behind.
#include "checkwork.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace sscard::check::work {

using contract::Id;

namespace {

// Reads the second field of statm, the resident set counted in pages, and multiplies it by the
// page size to get bytes. If the file cannot be read, both counts stay 0 and so does the result.
std::size_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Three significant digits, in microseconds below a millisecond.
std::string duration(double milliseconds)
{
    std::ostringstream text;
    // Without std::fixed, the precision counts significant digits, not decimals: 0.01234 gives
    // "12.3 µs" and 12.34 gives "12.3 ms".
    text.precision(3);
    if (milliseconds < 1)
        text << milliseconds * 1000 << " µs";
    else
        text << milliseconds << " ms";
    return text.str();
}

struct Series
{
    Id function;
    int failures = 0;
    std::string firstFailure;
};

void timing(Context &context)
{
    Driver &driver = context.driver;
    const int cardType = context.options.cardType;
    const std::string checkInfo = context.checkInformation();
    const std::int64_t handle = context.openReader();
    const std::uint8_t seat = context.cardSeat(handle);

    std::vector<Series> series;
    std::size_t calls = 0;
    std::size_t residentAfterFirstHundred = 0;
    const auto note = [&](const Answer &answer) {
        auto found = std::find_if(series.begin(), series.end(),
                                  [&](const Series &s) { return s.function == answer.function; });
        if (found == series.end())
            found = series.insert(series.end(), Series{answer.function, 0, {}});
        if (!answer.succeeded && found->failures++ == 0)
            found->firstFailure = answer.describe();
        if (++calls == 100)
            residentAfterFirstHundred = residentBytes();
        return answer;
    };
    for (int round = 0; round < context.options.repeat; ++round) {
        note(driver.call<Id::iReadCardBas>(cardType));
        note(driver.call<Id::iReadCard>(cardType, kRkKey, checkInfo.c_str(), kFileAddress));
        note(driver.call<Id::iReadDebitRecord>(cardType));
        const Answer basic1 = note(driver.call<Id::iReadCardBas_HSM_Step1>(cardType));
        const Answer basicHsm =
            note(driver.call<Id::iReadCardBas_HSM_Step1tostep2>(basic1.text.c_str()));
        note(driver.call<Id::iReadCardBas_HSM_Step2>(basicHsm.text.c_str()));
        const Answer read1 =
            note(driver.call<Id::iReadCard_HSM_Step1>(cardType, checkInfo.c_str(), kFileAddress));
        const Answer readHsm =
            note(driver.call<Id::iReadCard_HSM_Step1tostep2>(read1.text.c_str()));
        note(driver.call<Id::iReadCard_HSM_Step2>(readHsm.text.c_str()));
        note(driver.call<Id::ICC_Reader_Libinfo>());
        note(driver.call<Id::ICC_Reader_Version>(handle));
        note(driver.call<Id::ICC_Reader_GetDevID>(handle));
        note(driver.call<Id::ICC_Reader_GetStatus>(handle, seat));
        note(driver.call<Id::ICC_Reader_PowerOn>(handle, seat));
        note(driver.call<Id::ICC_Reader_Application>(
            handle, seat, static_cast<std::int64_t>(sizeof kSelectMasterFile), kSelectMasterFile));
        note(driver.call<Id::ICC_Reader_PowerOff>(handle, seat));
    }
    const std::size_t residentAtEnd = residentBytes();

    const auto repeat = static_cast<std::size_t>(context.options.repeat);
    for (const Series &s : series) {
        const std::string name(contract::function(s.function).name);
        const std::vector<std::chrono::nanoseconds> &all = driver.durations(s.function);
        std::vector<double> ms;
        for (auto it = all.end() - static_cast<std::ptrdiff_t>(repeat); it != all.end(); ++it)
            ms.push_back(std::chrono::duration<double, std::milli>(*it).count());
        std::sort(ms.begin(), ms.end());
        const double median =
            ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
        const double p95 = ms[static_cast<std::size_t>(std::ceil(0.95 * ms.size())) - 1];
        const double largest = ms.back();
        const nlohmann::json measurements = {
            {"calls", ms.size()}, {"medianMs", median}, {"p95Ms", p95}, {"maxMs", largest}};
        const std::string times = "median " + duration(median) + ", 95th percentile " +
                                  duration(p95) + ", largest " + duration(largest) + " over " +
                                  std::to_string(ms.size()) + " calls";
        if (s.failures > 0)
            context.report(name, Outcome::Fail,
                           "failed " + std::to_string(s.failures) + " of " +
                               std::to_string(ms.size()) + " calls, first with " + s.firstFailure,
                           measurements);
        else
            context.report(name, Outcome::Pass, times, measurements);
    }

    const std::size_t needed = 200;
    if (calls < needed) {
        const std::size_t perRound = calls / repeat;
        context.report("memory growth", Outcome::Skip,
                       "needs at least " + std::to_string(needed) + " calls, made " +
                           std::to_string(calls) + ": --repeat " +
                           std::to_string((needed + perRound - 1) / perRound));
        return;
    }
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer keeps freed memory in quarantine and maps shadow
    // memory as the heap grows: resident memory says nothing about leaks.
    context.report("memory growth", Outcome::Skip,
                   "resident memory is no measure of leaks under AddressSanitizer");
    return;
#endif
    const double growth =
        static_cast<double>(residentAtEnd) - static_cast<double>(residentAfterFirstHundred);
    const double mebibyte = 1024.0 * 1024.0;
    std::ostringstream text;
    text << std::fixed;
    text.precision(0);
    text << "resident memory grew by " << growth / 1024.0 << " KiB from call 100 to call " << calls;
    const nlohmann::json measurements = {{"calls", calls},
                                         {"residentAfterFirstHundred", residentAfterFirstHundred},
                                         {"residentAtEnd", residentAtEnd},
                                         {"growthBytes", growth}};
    if (growth > mebibyte)
        context.report("memory growth", Outcome::Fail, text.str() + ": likely a leak",
                       measurements);
    else
        context.report("memory growth", Outcome::Pass, text.str(), measurements);
}

} // namespace

std::vector<Check> timingChecks()
{
    return {
        {.group = "timing",
         .name = "timing",
         .dependsOn = {kNeedsBasicInformation, kNeedsOpenReader},
         .work = timing},
    };
}

} // namespace sscard::check::work
