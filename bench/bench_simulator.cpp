// Costs of the driver simulator's calls, measured in one run as ratios
// against a baseline, through its C interface:
//   - a read-only call on a persisting image against the same call on the
//     same image without persistence, for the default image and for one of
//     100 debit records and 60 items;
//   - a traced cheap call against an untraced one;
//   - a changing call on a persisting image, small and large, against the
//     durable replacement (write, fsync, rename, fsync of the folder) of a
//     file of the image's size.
// Run by hand: build/bin/bench_simulator [folder for the images]
#include "SSCardDriver.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char kCheckInfo[] = "320200D1560000057E19B04C6A2D8F35|31570864X|";
constexpr int kRounds = 7;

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

void useCard(const std::string &path)
{
    ::setenv("SSCARD_SIM_CARD", path.c_str(), 1);
}

// Microseconds per call: the best of kRounds rounds of count calls, so that
// a round disturbed by the rest of the machine does not count.
double perCall(int count, const std::function<void()> &call)
{
    double best = 1e300;
    for (int round = 0; round < kRounds; ++round) {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < count; ++i)
            call();
        const std::chrono::duration<double, std::micro> spent = Clock::now() - start;
        best = std::min(best, spent.count() / count);
    }
    return best;
}

void check(int status, const char *what)
{
    if (status != 0) {
        std::fprintf(stderr, "%s failed: %d\n", what, status);
        std::exit(1);
    }
}

double readBasic(const std::string &card)
{
    useCard(card);
    static char out[SSCARD_OUT_SIZE];
    check(iReadCardBas(3, out), "iReadCardBas");
    return perCall(20000, [] { iReadCardBas(3, out); });
}

double readItems(const std::string &card, const std::string &address)
{
    useCard(card);
    static char out[SSCARD_OUT_SIZE];
    check(iReadCard(3, 2, kCheckInfo, address.c_str(), out), "iReadCard");
    return perCall(5000, [&] { iReadCard(3, 2, kCheckInfo, address.c_str(), out); });
}

double debit(const std::string &card)
{
    useCard(card);
    static char out[SSCARD_OUT_SIZE];
    check(iDoDebit(3, kCheckInfo, "1|1|20200101120000|", out), "iDoDebit");
    return perCall(40, [] { iDoDebit(3, kCheckInfo, "1|1|20200101120000|", out); });
}

// What a durable replacement of a file of size bytes cannot do without:
// write a new file, fsync it, rename it over the old one, fsync the folder.
double durableReplace(const std::string &folder, std::size_t size)
{
    const std::string path = folder + "/replaced.bin";
    const std::string temporary = path + ".new";
    const std::string content(size, 'x');
    return perCall(40, [&] {
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, content.data(), content.size()) < 0 || ::fsync(fd) != 0 ||
            ::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0)
            std::exit(1);
        const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (directory < 0 || ::fsync(directory) != 0)
            std::exit(1);
        ::close(directory);
    });
}

std::string allItems(const Json &document)
{
    std::string address = "SSSEEF06|";
    for (const auto &[number, item] : document["files"]["SSSEEF06"].items())
        address += number + "|";
    return address + "$";
}

void ratio(const char *what, double measured, double baseline, const char *goal)
{
    std::printf("%-58s %9.2f us / %9.2f us = %5.2f  (%s)\n", what, measured, baseline,
                measured / baseline, goal);
}

} // namespace

int main(int argc, char **argv)
{
    std::string folder = argc > 1 ? argv[1] : "";
    const bool ownFolder = folder.empty();
    if (ownFolder) {
        char pattern[] = "/tmp/bench_simulator.XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            return 1;
        folder = pattern;
    }
    ::unsetenv("SSCARD_SIM_FAULTS");
    ::unsetenv("SSCARD_SIM_TRACE");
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
    std::printf("images in %s\n\n", folder.c_str());

    ratio("iReadCardBas, persisting / plain, default image", readBasic(smallShared),
          readBasic(smallPlain), "goal <= 2");
    ratio("iReadCardBas, persisting / plain, 100 records, 60 items", readBasic(largeShared),
          readBasic(largePlain), "goal <= 2");
    ratio("iReadCard of EF06, persisting / plain, default image",
          readItems(smallShared, allItems(small)), readItems(smallPlain, allItems(small)),
          "goal <= 2");
    ratio("iReadCard of EF06, persisting / plain, 100 records, 60 items",
          readItems(largeShared, allItems(large)), readItems(largePlain, allItems(large)),
          "goal <= 2");

    ::unsetenv("SSCARD_SIM_CARD");
    const double untraced = readBasic("");
    ::setenv("SSCARD_SIM_TRACE", (folder + "/trace.log").c_str(), 1);
    const double traced = readBasic("");
    ::unsetenv("SSCARD_SIM_TRACE");
    ratio("iReadCardBas, traced / untraced, compiled-in card", traced, untraced, "goal <= 2");

    const double smallDebit = debit(smallShared);
    const double largeDebit = debit(largeShared);
    const double smallSync = durableReplace(folder, persisting.dump(2).size());
    const double largeSync = durableReplace(folder, largePersisting.dump(2).size());
    ratio("iDoDebit persisting, 100 records, 60 items / default image", largeDebit, smallDebit,
          "size adds little");
    ratio("iDoDebit persisting, default image / its file's replacement", smallDebit, smallSync,
          "fsync dominates");
    ratio("iDoDebit persisting, 100 records, 60 items / its replacement", largeDebit, largeSync,
          "fsync dominates");
    if (ownFolder)
        std::filesystem::remove_all(folder);
    return 0;
}
