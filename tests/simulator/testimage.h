// Card images for the simulator's tests: the compiled-in card, changed as a
// test needs, written into a temporary directory.
#pragma once

#include "cardimage.h"

#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fstream>
#include <string>
#include <sys/resource.h>

namespace test {

inline sim::Json defaultDocument()
{
    return sim::Json::parse(sim::defaultImageText());
}

inline std::string writeImage(const QTemporaryDir &dir, const sim::Json &document,
                              const char *name = "card.json")
{
    const std::string path = dir.filePath(name).toStdString();
    std::ofstream(path) << document.dump(2);
    return path;
}

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Limits the size of the files this process writes, for its lifetime; a
// write past it fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limited = saved_;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit saved_{};
};

constexpr const char kCheckInfo[] = "320200D1560000057E19B04C6A2D8F35|31570864X|";
constexpr const char kAddress[] = "SSSEEF06|08|09|0A|0B|0C|0D|$";
constexpr const char kData[] = "SSSEEF06|110105197703152398|Mirovel|2|1|332100|20151213|$";

} // namespace test
