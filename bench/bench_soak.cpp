// What a soak run (sscard-check --duration) costs per driver call over a bare
// call of the same functions into the simulator, in one run of this bench: the
// soak's calls and seconds read from its JSON report, the bare calls made here
// in a tight loop, by turns.  Past kMostRatio times the bare call the bench
// fails.  Run by hand: build/bin/bench_soak

#include "benchmeasure.h"
#include "drivercontract.h"

#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

extern char **environ;

namespace {

using sscard::contract::FunctionType_t;
using sscard::contract::Id;
using Clock = std::chrono::steady_clock;

constexpr double kMostRatio = 2.0;
constexpr int kRounds = 3;
constexpr int kCardType = 3; // the checker's default

// The soak's own calls and the seconds they took, from its report.
struct Soak
{
    double nanosecondsPerCall = 0;
    std::set<std::string> functions;
};

Soak runSoak(const std::string &report)
{
    std::vector<std::string> arguments = {
        SSCARD_CHECK_PROGRAM, "--library", SSCARD_SIMULATOR, "--only", "timing",
        "--duration",         "2s",        "--json",         report};
    const int status = runQuietly(arguments);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "sscard-check --duration 2s did not pass (status %d)\n", status);
        std::exit(2);
    }
    const nlohmann::json json = nlohmann::json::parse(std::ifstream(report));
    for (const nlohmann::json &group : json["groups"])
        for (const nlohmann::json &check : group["checks"])
            if (group["name"] == "timing" && check["name"] == "soak") {
                const nlohmann::json &measured = check["measurements"];
                Soak soak;
                const double seconds = measured["samples"].back()["seconds"].get<double>();
                soak.nanosecondsPerCall = seconds * 1e9 / measured["calls"].get<double>();
                for (const auto &[name, counts] : measured["functions"].items())
                    soak.functions.insert(name);
                return soak;
            }
    std::fprintf(stderr, "the report has no timing/soak measurements\n");
    std::exit(2);
}

template <Id I> FunctionType_t<I> *resolve(void *library)
{
    const std::string name(sscard::contract::function(I).name);
    auto *function = reinterpret_cast<FunctionType_t<I> *>(dlsym(library, name.c_str()));
    if (function == nullptr) {
        std::fprintf(stderr, "the simulator does not export %s\n", name.c_str());
        std::exit(2);
    }
    return function;
}

// The soak's functions called straight, with plain buffers, for as long as
// the soak ran: the nanoseconds of one call.
class BareCalls
{
public:
    explicit BareCalls(void *library)
        : libinfo_(resolve<Id::ICC_Reader_Libinfo>(library))
        , basic_(resolve<Id::iReadCardBas>(library))
        , debit_(resolve<Id::iReadDebitRecord>(library))
        , version_(resolve<Id::ICC_Reader_Version>(library))
        , deviceId_(resolve<Id::ICC_Reader_GetDevID>(library))
        , status_(resolve<Id::ICC_Reader_GetStatus>(library))
    {
        char device[] = "AUTO";
        handle_ = resolve<Id::ICC_Reader_Open>(library)(device);
        if (handle_ <= 0) {
            std::fprintf(stderr, "the simulator's ICC_Reader_Open(\"AUTO\") answered %lld\n",
                         static_cast<long long>(handle_));
            std::exit(2);
        }
    }

    static std::set<std::string> functions()
    {
        std::set<std::string> names;
        for (const Id id :
             {Id::ICC_Reader_Libinfo, Id::iReadCardBas, Id::iReadDebitRecord,
              Id::ICC_Reader_Version, Id::ICC_Reader_GetDevID, Id::ICC_Reader_GetStatus})
            names.insert(std::string(sscard::contract::function(id).name));
        return names;
    }

    double nanosecondsPerCall(std::chrono::milliseconds duration)
    {
        std::size_t calls = 0;
        int failures = 0;
        const Clock::time_point start = Clock::now();
        Clock::time_point now = start;
        for (; now - start < duration; now = Clock::now()) {
            int length = 0;
            failures += libinfo_(buffer_) != 0;
            failures += basic_(kCardType, buffer_) != 0;
            failures += debit_(kCardType, buffer_) != 0;
            failures += version_(handle_, &length, buffer_) != 0;
            failures += deviceId_(handle_, buffer_) != 0;
            // Any slot state is an answer.
            status_(handle_, 1);
            calls += 6;
        }
        if (failures > 0) {
            std::fprintf(stderr, "%d of %zu bare calls failed\n", failures, calls);
            std::exit(2);
        }
        return std::chrono::duration<double, std::nano>(now - start).count() /
               static_cast<double>(calls);
    }

private:
    FunctionType_t<Id::ICC_Reader_Libinfo> *libinfo_;
    FunctionType_t<Id::iReadCardBas> *basic_;
    FunctionType_t<Id::iReadDebitRecord> *debit_;
    FunctionType_t<Id::ICC_Reader_Version> *version_;
    FunctionType_t<Id::ICC_Reader_GetDevID> *deviceId_;
    FunctionType_t<Id::ICC_Reader_GetStatus> *status_;
    std::int64_t handle_ = 0;
    char buffer_[64 * 1024] = {};
};

} // namespace

int main()
{
    char folder[] = "/tmp/bench_soak.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::string report = std::string(folder) + "/soak.json";
    BareCalls bare(openLibraryOrExit(SSCARD_SIMULATOR));
    std::vector<double> soakTimes;
    std::vector<double> bareTimes;
    for (int round = 0; round < kRounds; ++round) {
        const Soak soak = runSoak(report);
        if (soak.functions != BareCalls::functions()) {
            std::fprintf(stderr, "the soak called other functions than this bench\n");
            return 2;
        }
        soakTimes.push_back(soak.nanosecondsPerCall);
        bareTimes.push_back(bare.nanosecondsPerCall(std::chrono::seconds(2)));
    }
    std::remove(report.c_str());
    rmdir(folder);
    const double soakCall = median(soakTimes);
    const double bareCall = median(bareTimes);
    const double ratio = soakCall / bareCall;
    std::printf("%-26s %10s\n", "one call of the soak's", "median ns");
    std::printf("%-26s %10.0f\n", "bare", bareCall);
    std::printf("%-26s %10.0f\n", "in the soak", soakCall);
    if (ratio > kMostRatio) {
        std::printf("FAIL: a soak's call costs %.2f times a bare call, over %.0f\n", ratio,
                    kMostRatio);
        return 1;
    }
    std::printf("a soak's call costs %.2f times a bare call, at most %.0f\n", ratio, kMostRatio);
    return 0;
}
