// Processes that share one persisting card image: two processes debit at
// the same time through the driver's C interface while a third reads the
// image file.  Every debit reported done is on the card, each transaction
// number is given once, and the image is a complete card at every moment.
// Two processes that enter wrong PINs at the same time count every try: a
// PIN check runs without the lock and takes it only to write its change,
// running again when the other process changed the card meanwhile.
#include "SSCardDriver.h"
#include "simulator/simulatorenvironment.h"

#include <nlohmann/json.hpp>

#include <QtTest>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kDebiters = 2;
constexpr int kDebitsEach = 200;
constexpr const char kCheckInfo[] = "320200D1560000057E19B04C6A2D8F35|31570864X|";

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits for the start signal (the pipe's write end closed), then debits;
// writes each transaction number on a line of its own file.  Exit status:
// the number of failed debits, at most 100.
[[noreturn]] void debit(int start, const std::string &numbersPath)
{
    char byte;
    while (::read(start, &byte, 1) > 0) {
    }
    std::ofstream numbers(numbersPath);
    int failures = 0;
    for (int i = 0; i < kDebitsEach; ++i) {
        char out[SSCARD_OUT_SIZE] = {};
        if (iDoDebit(3, kCheckInfo, "1|1|20200101120000|", out) == 0)
            numbers << out << '\n';
        else
            ++failures;
    }
    numbers.close();
    ::_exit(std::min(failures, 100));
}

// Waits for the start signal, then enters wrong PINs; writes each answer's
// text on a line of its own file.  Exit status: the number of answers that
// were no wrong PIN, at most 100.
[[noreturn]] void enterWrongPins(int start, int count, const std::string &answersPath)
{
    char byte;
    while (::read(start, &byte, 1) > 0) {
    }
    std::ofstream answers(answersPath);
    int others = 0;
    for (int i = 0; i < count; ++i) {
        char out[SSCARD_OUT_SIZE] = {};
        if (iVerifyPIN(3, out) == -16)
            answers << out << '\n';
        else
            ++others;
    }
    answers.close();
    ::_exit(std::min(others, 100));
}

// Reads the image until the stop file appears.  Exit status 0 when every
// read was a complete image whose counter never went back, and there were
// reads; 1 otherwise, or when the test is gone or takes a minute.
[[noreturn]] void watch(const std::string &image, const std::string &stop)
{
    const pid_t test = ::getppid();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    long long reads = 0;
    long long lastCounter = 0;
    while (::access(stop.c_str(), F_OK) != 0) {
        if (::getppid() != test || std::chrono::steady_clock::now() > deadline)
            ::_exit(1);
        const nlohmann::json document = nlohmann::json::parse(readFile(image), nullptr, false);
        if (document.is_discarded() || !document.contains("debit"))
            ::_exit(1);
        const long long counter = document["debit"].value("counter", 0LL);
        if (counter < lastCounter)
            ::_exit(1);
        lastCounter = counter;
        ++reads;
    }
    ::_exit(reads > 0 ? 0 : 1);
}

int exitStatus(pid_t child)
{
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

class SharedCardTest : public QObject
{
    Q_OBJECT

private slots:
    void processesDebitOneImageWithoutLoss()
    {
        QTemporaryDir dir;
        nlohmann::ordered_json document =
            nlohmann::ordered_json::parse(readFile(SSCARD_DEFAULT_CARD));
        document["persist"] = true;
        document["debit"]["maxRecords"] = 100;
        const std::string image = dir.filePath("card.json").toStdString();
        std::ofstream(image) << document.dump(2);
        const std::string stop = dir.filePath("stop").toStdString();
        qputenv(sim::kCardVariable, QByteArray::fromStdString(image));

        int gate[2];
        QVERIFY(::pipe(gate) == 0);
        std::vector<pid_t> debiters;
        for (int i = 0; i < kDebiters; ++i) {
            const pid_t child = ::fork();
            QVERIFY(child >= 0);
            if (child == 0) {
                ::close(gate[1]);
                debit(gate[0], dir.filePath(QString("numbers%1").arg(i)).toStdString());
            }
            debiters.push_back(child);
        }
        const pid_t watcher = ::fork();
        QVERIFY(watcher >= 0);
        if (watcher == 0) {
            ::close(gate[0]);
            ::close(gate[1]);
            watch(image, stop);
        }
        ::close(gate[0]);
        ::close(gate[1]);

        std::vector<int> failures;
        for (const pid_t child : debiters)
            failures.push_back(exitStatus(child));
        std::ofstream(stop).close();
        QCOMPARE(exitStatus(watcher), 0);
        QCOMPARE(failures, std::vector<int>(kDebiters, 0));

        const nlohmann::json card = nlohmann::json::parse(readFile(image));
        const int total = kDebiters * kDebitsEach;
        QCOMPARE(card["debit"]["counter"].get<int>(), total);
        QCOMPARE(card["debit"]["records"].size(), std::size_t(100));
        QCOMPARE(card["debit"]["records"][0]["number"].get<int>(), total);
        std::set<int> numbers;
        int reported = 0;
        for (int i = 0; i < kDebiters; ++i) {
            std::ifstream in(dir.filePath(QString("numbers%1").arg(i)).toStdString());
            for (std::string line; std::getline(in, line); ++reported)
                numbers.insert(std::stoi(line));
        }
        QCOMPARE(reported, total);
        QCOMPARE(int(numbers.size()), total);
        QCOMPARE(*numbers.begin(), 1);
        QCOMPARE(*numbers.rbegin(), total);
    }

    void processesCountEveryWrongPin()
    {
        constexpr int kTriesEach = 7;
        QTemporaryDir dir;
        nlohmann::ordered_json document =
            nlohmann::ordered_json::parse(readFile(SSCARD_DEFAULT_CARD));
        document["persist"] = true;
        document["pin"]["tryLimit"] = 15;
        document["pin"]["triesLeft"] = 15;
        document["pinPad"] = {"000000"};
        const std::string image = dir.filePath("card.json").toStdString();
        std::ofstream(image) << document.dump(2);
        qputenv(sim::kCardVariable, QByteArray::fromStdString(image));
        int gate[2];
        QVERIFY(::pipe(gate) == 0);
        std::vector<pid_t> children;
        for (int i = 0; i < 2; ++i) {
            const pid_t child = ::fork();
            QVERIFY(child >= 0);
            if (child == 0) {
                ::close(gate[1]);
                enterWrongPins(gate[0], kTriesEach,
                               dir.filePath(QString("answers%1").arg(i)).toStdString());
            }
            children.push_back(child);
        }
        ::close(gate[0]);
        ::close(gate[1]);
        for (const pid_t child : children)
            QCOMPARE(exitStatus(child), 0);
        const nlohmann::json card = nlohmann::json::parse(readFile(image));
        QCOMPARE(card["pin"]["triesLeft"].get<int>(), 15 - 2 * kTriesEach);
        // Each count of tries left is answered once.
        std::multiset<std::string> answers;
        for (int i = 0; i < 2; ++i) {
            std::ifstream in(dir.filePath(QString("answers%1").arg(i)).toStdString());
            for (std::string line; std::getline(in, line);)
                answers.insert(line);
        }
        std::multiset<std::string> expected;
        for (int left = 1; left <= 2 * kTriesEach; ++left)
            expected.insert("PIN错误,还可尝试" + std::to_string(left) + "次");
        QCOMPARE(answers, expected);
    }
};

QTEST_GUILESS_MAIN(SharedCardTest)
#include "tst_shared.moc"
