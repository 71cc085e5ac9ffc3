// Costs of the driver simulator's calls through its C interface, each
// measured in one run against a baseline, paired: rounds of the call and of
// its baseline alternate, and the best round of each counts, so that the
// rest of the machine weighs on both alike.
//   - every kind of call that changes nothing, on a persisting image against
//     the same image without persistence (the default image, and one of 100
//     debit records and 60 items): at most 2x;
//   - cheap calls traced against untraced: at most 2x;
//   - cheap calls in a process with 200 more environment variables against
//     one without them: at most 1.2x, the environment being looked at, not
//     read, at every call;
//   - a persisting debit against the durable replacement (write, fsync,
//     rename, fsync of the folder) of a file of the image's size, which it
//     must do: shown, without a goal.
// Prints each ratio with its goal and exits 1 when a goal is missed.
// Run by hand: build/bin/bench_simulator [folder for the images]
#include "SSCardDriver.h"
#include "simulator/simulatorenvironment.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char kCheckInfo[] = "320200D1560000057E19B04C6A2D8F35|31570864X|";
// VERIFY of the default image's PIN, 123456, in BCD.
constexpr unsigned char kVerify[] = {0x00, 0x20, 0x00, 0x00, 0x03, 0x12, 0x34, 0x56};
// SELECT of EF05 by its identifier.
constexpr unsigned char kSelect[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0xEF, 0x05};
constexpr int kRounds = 7;

bool missed = false;

Json readJson(const std::string &path)
{
    std::ifstream in(path);
    return Json::parse(in);
}

std::string writeImage(const std::string &folder, const std::string &name, const Json &document)
{
    const std::string path = folder + "/" + name;
    std::ofstream(path) << document.dump(2);
    return path;
}

// The default card with 100 debit records and 60 items.
Json largeCard(Json document)
{
    Json &items = document["files"]["SSSEEF06"];
    char number[16];
    for (int i = 0x10; items.size() < 60 - document["files"]["SSSEEF05"].size(); ++i) {
        std::snprintf(number, sizeof number, "%02X", i);
        items[number] = {{"value", "item value of twenty"}, {"maxLength", 30}};
    }
    Json records = Json::array();
    for (int n = 100; n >= 1; --n)
        records.push_back(
            {{"number", n}, {"time", "20200101120000"}, {"amount", "1.00"}, {"total", "1.00"}});
    document["debit"] = {{"counter", 100}, {"maxRecords", 100}, {"records", records}};
    return document;
}

std::string allItems(const Json &document)
{
    std::string address = "SSSEEF06|";
    for (const auto &[number, item] : document["files"]["SSSEEF06"].items())
        address += number + "|";
    return address + "$";
}

void expect(bool succeeded, const char *what)
{
    if (!succeeded) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(2);
    }
}

// Where a call runs: the card image (empty: the compiled-in card), the
// trace (empty: none) and the number of other environment variables set.
// Setting it starts a fresh simulator when the image changes; the reader is
// opened and both seats powered again.
struct Setting
{
    std::string card;
    std::string trace;
    int otherVariables = 0;
};

constexpr int kOtherVariables = 200;

std::int64_t reader = 0;

void use(const Setting &setting)
{
    if (setting.card.empty())
        ::unsetenv(sim::kCardVariable);
    else
        ::setenv(sim::kCardVariable, setting.card.c_str(), 1);
    if (setting.trace.empty())
        ::unsetenv(sim::kTraceVariable);
    else
        ::setenv(sim::kTraceVariable, setting.trace.c_str(), 1);
    for (int i = 0; i < kOtherVariables; ++i) {
        const std::string name = "BENCH_SIMULATOR_OTHER_" + std::to_string(i);
        if (i < setting.otherVariables)
            ::setenv(name.c_str(), "a value of the length of a path, /usr/lib/x86_64", 1);
        else
            ::unsetenv(name.c_str());
    }
    char device[SSCARD_DEVICE_NAME_SIZE] = "AUTO";
    reader = ICC_Reader_Open(device);
    expect(reader > 0, "ICC_Reader_Open");
    unsigned char atr[SSCARD_ATR_SIZE];
    expect(ICC_Reader_PowerOn(reader, 1, atr) > 0, "ICC_Reader_PowerOn");
}

// Microseconds per call of the best of kRounds rounds of count calls.
double timed(const Setting &setting, int count, const std::function<void()> &call)
{
    use(setting);
    call();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i)
        call();
    const std::chrono::duration<double, std::micro> spent = Clock::now() - start;
    return spent.count() / count;
}

void report(const std::string &what, double measured, double baseline, std::optional<double> goal)
{
    const double ratio = measured / baseline;
    const bool met = !goal || ratio <= *goal;
    missed = missed || !met;
    const std::string goalText =
        goal ? "goal <= " + std::to_string(*goal).substr(0, 3) + (met ? "" : ", MISSED")
             : "no goal";
    std::printf("%-72s %8.2f us / %8.2f us = %5.2f  (%s)\n", what.c_str(), measured, baseline,
                ratio, goalText.c_str());
}

// The call in one setting against the same call in another, rounds
// alternating.
void compare(const std::string &what, const Setting &measured, const Setting &baseline, int count,
             const std::function<void()> &call, std::optional<double> goal = 2.0)
{
    double best = 1e300;
    double bestBaseline = 1e300;
    for (int i = 0; i < kRounds; ++i) {
        bestBaseline = std::min(bestBaseline, timed(baseline, count, call));
        best = std::min(best, timed(measured, count, call));
    }
    report(what, best, bestBaseline, goal);
}

struct Call
{
    const char *name;
    int count;
    std::function<void()> call;
};

std::vector<Call> calls(const std::string &address)
{
    static char out[SSCARD_OUT_SIZE];
    static char info[SSCARD_INFO_SIZE];
    static unsigned char response[SSCARD_RESPONSE_SIZE];
    static std::string items;
    items = address;
    return {
        {"iReadCardBas", 20000, [] { expect(iReadCardBas(3, out) == 0, "iReadCardBas"); }},
        {"iReadCard by RK key", 3000,
         [] { expect(iReadCard(3, 2, kCheckInfo, items.c_str(), out) == 0, "iReadCard"); }},
        {"iReadCard with a PIN", 3000,
         [] { expect(iReadCard(3, 1, kCheckInfo, items.c_str(), out) == 0, "iReadCard"); }},
        {"iVerifyPIN", 20000, [] { expect(iVerifyPIN(3, out) == 0, "iVerifyPIN"); }},
        {"iReadDebitRecord", 3000,
         [] { expect(iReadDebitRecord(3, out) == 0, "iReadDebitRecord"); }},
        {"iReadCardBas_HSM_Step1", 20000,
         [] { expect(iReadCardBas_HSM_Step1(3, out) == 0, "iReadCardBas_HSM_Step1"); }},
        {"ICC_Reader_Libinfo", 20000,
         [] { expect(ICC_Reader_Libinfo(info) == 0, "ICC_Reader_Libinfo"); }},
        {"ICC_Reader_Version", 20000,
         [] {
             int length = 0;
             expect(ICC_Reader_Version(reader, &length, info) == 0, "ICC_Reader_Version");
         }},
        {"ICC_Reader_GetDevID", 20000,
         [] { expect(ICC_Reader_GetDevID(reader, info) == 0, "ICC_Reader_GetDevID"); }},
        {"ICC_Reader_GetStatus", 20000,
         [] { expect(ICC_Reader_GetStatus(reader, 1) == 0, "ICC_Reader_GetStatus"); }},
        {"ICC_Reader_PowerOn", 20000,
         [] {
             unsigned char atr[SSCARD_ATR_SIZE];
             expect(ICC_Reader_PowerOn(reader, 1, atr) > 0, "ICC_Reader_PowerOn");
         }},
        {"ICC_Reader_Application, SELECT", 20000,
         [] {
             expect(ICC_Reader_Application(reader, 1, sizeof kSelect, kSelect, response) > 0,
                    "ICC_Reader_Application");
         }},
        {"ICC_Reader_Application, VERIFY", 20000,
         [] {
             expect(ICC_Reader_Application(reader, 1, sizeof kVerify, kVerify, response) > 0,
                    "ICC_Reader_Application");
         }},
    };
}

double debit(const std::string &card)
{
    use({card, {}});
    static char out[SSCARD_OUT_SIZE];
    double best = 1e300;
    for (int i = 0; i < kRounds; ++i)
        best = std::min(best, timed({card, {}}, 20, [] {
                            expect(iDoDebit(3, kCheckInfo, "1|1|20200101120000|", out) == 0,
                                   "iDoDebit");
                        }));
    return best;
}

// What a durable replacement of a file of size bytes cannot do without:
// write a new file, fsync it, rename it over the old one, fsync the folder.
double durableReplace(const std::string &folder, std::size_t size)
{
    const std::string path = folder + "/replaced.bin";
    const std::string temporary = path + ".new";
    const std::string content(size, 'x');
    double best = 1e300;
    for (int round = 0; round < kRounds; ++round) {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < 20; ++i) {
            const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            expect(fd >= 0 && ::write(fd, content.data(), content.size()) >= 0 &&
                       ::fsync(fd) == 0 && ::close(fd) == 0 &&
                       ::rename(temporary.c_str(), path.c_str()) == 0,
                   "the replacement");
            const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
            expect(directory >= 0 && ::fsync(directory) == 0, "the folder's fsync");
            ::close(directory);
        }
        const std::chrono::duration<double, std::micro> spent = Clock::now() - start;
        best = std::min(best, spent.count() / 20);
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    std::string folder = argc > 1 ? argv[1] : "";
    const bool ownFolder = folder.empty();
    if (ownFolder) {
        char pattern[] = "/tmp/bench_simulator.XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            return 2;
        folder = pattern;
    }
    ::unsetenv(sim::kFaultsVariable);
    const Json small = readJson(SSCARD_DEFAULT_CARD);
    const Json large = largeCard(small);
    Json persisting = small;
    persisting["persist"] = true;
    Json largePersisting = large;
    largePersisting["persist"] = true;
    const std::string smallPlain = writeImage(folder, "small.json", small);
    const std::string smallShared = writeImage(folder, "small-persist.json", persisting);
    const std::string largePlain = writeImage(folder, "large.json", large);
    const std::string largeShared = writeImage(folder, "large-persist.json", largePersisting);
    const std::string trace = folder + "/trace.log";
    std::printf("images in %s\n\n", folder.c_str());

    for (const Call &call : calls(allItems(small)))
        compare(std::string(call.name) + ", persisting / plain, default image", {smallShared, {}},
                {smallPlain, {}}, call.count, call.call);
    for (const Call &call : calls(allItems(large)))
        compare(std::string(call.name) + ", persisting / plain, 100 records, 60 items",
                {largeShared, {}}, {largePlain, {}}, call.count, call.call);
    for (const Call &call : calls(allItems(small)))
        compare(std::string(call.name) + ", traced / untraced, compiled-in card", {{}, trace},
                {{}, {}}, call.count, call.call);
    std::filesystem::remove(trace);
    for (const Call &call : calls(allItems(small)))
        if (call.count == 20000)
            compare(std::string(call.name) + ", " + std::to_string(kOtherVariables) +
                        " more environment variables / none",
                    {{}, {}, kOtherVariables}, {{}, {}}, call.count, call.call, 1.2);

    const double smallDebit = debit(smallShared);
    const double largeDebit = debit(largeShared);
    report("iDoDebit persisting, default image / its file's replacement", smallDebit,
           durableReplace(folder, persisting.dump(2).size()), std::nullopt);
    report("iDoDebit persisting, 100 records, 60 items / its replacement", largeDebit,
           durableReplace(folder, largePersisting.dump(2).size()), std::nullopt);
    if (ownFolder)
        std::filesystem::remove_all(folder);
    if (missed)
        std::printf("\nA goal was missed.\n");
    return missed ? 1 : 0;
}
