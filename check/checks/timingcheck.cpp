// Each read-only call timed, and the memory the calls leave behind.
#include "checkwork.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <sstream>

namespace sscard::check::work {

using contract::Id;

namespace {

// Three significant digits, in microseconds below a millisecond.
std::string duration(double milliseconds)
{
    // Without std::fixed, precision counts significant digits: 0.01234 ms reads 12.3 µs, and
    // 12.345 ms reads 12.3 ms.
    std::ostringstream text;
    text.precision(3);
    if (milliseconds < 1)
        text << milliseconds * 1000 << " µs";
    else
        text << milliseconds << " ms";
    return text.str();
}

// What the rounds learn about one function besides its durations, which the driver keeps.
// firstFailure and firstStatus belong to the first failed call and hold nothing while failures is
// zero.
struct Series
{
    std::string skipped; // why the function is not measured, if it is not
    int failures = 0;
    std::string firstFailure;
    int firstStatus = 0;
};

// Sorts a copy, and for an even count averages the two middle values: 1, 2, 4, 10 gives 3. It
// needs at least one value, as an empty list has no middle to index.
double median(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
}

// Each function is measured as far as what it needs is to be had: the
// reader functions need an open reader, not the card's data; the reads
// need the check information, not the reader.
void timing(Context &context)
{
    Driver &driver = context.driver;
    const int cardType = context.options.cardType;
    std::map<Id, Series> series;
    std::size_t calls = 0;
    // Stays zero until the hundredth call. The verdict on memory asks for 200 calls first, so the
    // zero is never compared.
    std::size_t residentAfterFirstHundred = 0;

    // The first reason stays: a function already skipped keeps its text when a later call covers
    // it too.
    const auto skipAll = [&](std::initializer_list<Needs> needs, const std::string &why) {
        for (const ReadOnlyFunction &function : readOnlyFunctions())
            if (std::find(needs.begin(), needs.end(), function.needs) != needs.end() &&
                series[function.id].skipped.empty())
                series[function.id].skipped = why;
    };
    // The answer of one timed call, or nullopt when the function is not
    // (or no longer) measured.
    const auto timed = [&](const ReadOnlyFunction &function,
                           const CallInputs &inputs) -> std::optional<Answer> {
        Series &s = series[function.id];
        if (!s.skipped.empty())
            return std::nullopt;
        // A function that proves missing or unusable is marked here, so later rounds return before
        // calling it. Other exceptions leave the check.
        try {
            const Answer answer = function.call(driver, inputs);
            if (!answer.succeeded && s.failures++ == 0) {
                s.firstFailure = answer.describe();
                s.firstStatus = answer.status;
            }
            // Counts the calls of all functions together, and only those that returned. Starting
            // at the hundredth keeps the cost of loading and first calls out of the growth.
            if (++calls == 100)
                residentAfterFirstHundred = residentBytes();
            return answer;
        } catch (const MissingFunction &) {
            s.skipped = "not exported: see symbols/exports";
        } catch (const UnusableFunction &unusable) {
            s.skipped = unusable.what();
        }
        return std::nullopt;
    };

    CallInputs inputs;
    inputs.cardType = cardType;
    std::string why;
    const std::optional<std::string> checkInfo = context.checkInformationIfAny(why);
    if (checkInfo)
        inputs.checkInfo = checkInfo->c_str();
    else
        skipAll({Needs::CheckInfo}, why);
    // A function that needs a card in the reader needs the open reader as well, so losing the
    // reader skips both kinds.
    const std::initializer_list<Needs> reader = {Needs::Reader, Needs::CardInReader};
    // Zero stands for no open reader here, and for no seat found in seat below.
    std::int64_t handle = 0;
    std::uint8_t seat = 0;
    try {
        // A successful open carries the handle in its status.
        const Answer open = driver.call<Id::ICC_Reader_Open>("AUTO");
        if (open.succeeded)
            handle = open.status;
        else
            skipAll(reader, "needs an open reader, but ICC_Reader_Open(\"AUTO\") answered " +
                                open.describe() + ": see reader/open AUTO");
        // The seats to try, in order: card type 1 tries only seat 1, type 2 only seat 2, type 3
        // both from 1, and any other value both from 2.
        const std::vector<std::uint8_t> seats = cardType == 1   ? std::vector<std::uint8_t>{1}
                                                : cardType == 2 ? std::vector<std::uint8_t>{2}
                                                : cardType == 3 ? std::vector<std::uint8_t>{1, 2}
                                                                : std::vector<std::uint8_t>{2, 1};
        // The first seat that answers is kept; the test for zero stops further candidates from
        // being asked.
        for (const std::uint8_t candidate : seats)
            if (seat == 0 && handle != 0) {
                const Answer state = driver.call<Id::ICC_Reader_GetStatus>(handle, candidate);
                // A call can count as succeeded and still answer -2, and such a seat is passed
                // over.
                if (state.succeeded && state.status != -2)
                    seat = candidate;
            }
        if (handle != 0 && seat == 0)
            skipAll({Needs::CardInReader}, "needs a card in the reader: see reader/power on");
    } catch (const std::runtime_error &unusable) {
        // Either call above may throw. If the open succeeded and the status call threw, handle
        // stays set, but the functions that need the reader are skipped all the same.
        skipAll(reader, std::string("needs an open reader: ") + unusable.what());
    }
    inputs.handle = handle;
    inputs.seat = seat;

    // Each round calls every timed function once, a chain's steps each on
    // the text of the step before; the seat search calls
    // ICC_Reader_GetStatus up to twice more.
    driver.reserveDurations(static_cast<std::size_t>(context.options.repeat) + 2);
    for (int round = 0; round < context.options.repeat; ++round) {
        // Empty again in each round, so a chain never starts from the text of the round before.
        // The order of readOnlyFunctions() matters, because each function is handed the text of
        // the one just before it.
        std::string previous;
        for (const ReadOnlyFunction &function : readOnlyFunctions()) {
            inputs.previous = previous.c_str();
            const std::optional<Answer> answer = timed(function, inputs);
            // A function that is not measured passes on an empty text.
            previous = answer ? answer->text : std::string();
        }
    }
    // Read before the reports below are built, so that their own memory does not count as growth.
    const std::size_t residentAtEnd = residentBytes();

    const auto repeat = static_cast<std::size_t>(context.options.repeat);
    for (const Id id : timedFunctions()) {
        const Series &s = series[id];
        const std::string name(contract::function(id).name);
        const std::vector<std::chrono::nanoseconds> &all = driver.durations(id);
        // A reason to skip counts only when durations are short as well. Below, the iterator steps
        // back repeat entries from the end, so at least that many must be there.
        if (!s.skipped.empty() && all.size() < repeat) {
            context.report(name, Outcome::Skip, s.skipped);
            continue;
        }
        std::vector<double> ms;
        // Takes the last repeat durations, which leaves out earlier calls such as those of the
        // seat search: with 52 durations and 50 rounds, the first two are dropped.
        for (auto it = all.end() - static_cast<std::ptrdiff_t>(repeat); it != all.end(); ++it)
            ms.push_back(std::chrono::duration<double, std::milli>(*it).count());
        const double middle = median(ms);
        std::sort(ms.begin(), ms.end());
        // The nearest rank, on sorted values: for 50 calls 47.5 rounds up to 48, which is index
        // 47. A single call gives index 0.
        const double p95 = ms[static_cast<std::size_t>(std::ceil(0.95 * ms.size())) - 1];
        const double largest = ms.back();
        const double limit = context.options.maxMsFor(name);
        const nlohmann::json measurements = {{"calls", ms.size()},
                                             {"medianMs", middle},
                                             {"p95Ms", p95},
                                             {"maxMs", largest},
                                             {"limitMs", limit}};
        const std::string times = "median " + duration(middle) + ", 95th percentile " +
                                  duration(p95) + ", largest " + duration(largest) + " over " +
                                  std::to_string(ms.size()) + " calls";
        // Failures go before times, since the speed of a failing call says little. Only the median
        // is held against the limit; the 95th percentile and the largest are reported but not
        // judged.
        if (s.failures > 0)
            context.report(name, Outcome::Fail,
                           "failed " + std::to_string(s.failures) + " of " +
                               std::to_string(ms.size()) + " calls, first with " + s.firstFailure,
                           measurements, kind::kWrongStatus, id, s.firstStatus);
        else if (middle > limit)
            context.report(name, Outcome::Fail,
                           times + ": the median is over the limit of " + duration(limit),
                           measurements, kind::kTimeLimit, id);
        else
            context.report(name, Outcome::Pass, times, measurements);
    }

    // Leaves at least a hundred calls between the baseline at call 100 and the end.
    const std::size_t needed = 200;
    if (calls < needed) {
        // Used to suggest a --repeat that is enough: 70 calls in 10 rounds are 7 a round, and 200
        // divided by 7, rounded up, gives 29. The floor of 1 prevents a division by zero when
        // there were fewer calls than rounds.
        const std::size_t perRound = std::max<std::size_t>(1, calls / repeat);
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
    // Signed through double, so that memory given back shows as negative growth and passes.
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
    // One MiB is the bound whatever the number of calls, unlike the limits on time, which come
    // from the options.
    if (growth > mebibyte)
        context.report("memory growth", Outcome::Fail, text.str() + ": likely a leak",
                       measurements);
    else
        context.report("memory growth", Outcome::Pass, text.str(), measurements);
}

} // namespace

std::vector<Check> timingChecks()
{
    // These names have to match the ones timing reports under: the contract's function names, then
    // "memory growth".
    std::vector<std::string> parts;
    for (const Id id : timedFunctions())
        parts.emplace_back(contract::function(id).name);
    parts.emplace_back("memory growth");
    return {
        {.group = "timing", .name = "timing", .work = timing, .parts = parts},
    };
}

} // namespace sscard::check::work
