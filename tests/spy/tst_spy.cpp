// The spy in this process, in front of the scripted driver: the faulty
// answers of faultyanswers.h land as notes on their own call's lines, each
// after its start line; inputs, secrets, durations and the lines of several
// threads as the record shows them.
#include "callbyname.h"
#include "faultyanswers.h"
#include "fencedbuffer.h"
#include "spytest.h"

#include <QtTest>

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <thread>

using Json = nlohmann::json;

class SpyTest : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    std::string logPath;
    std::string planPath;
    // Offset of the first log byte not yet looked at, advanced by both newRecords and newLogText:
    // what one has read the other no longer sees.
    std::streamoff logRead = 0;
    std::vector<std::string> unstarted; // call lines without a start line before them

    // Replaces the whole plan. The temporary stream is closed at the end of the statement, so the
    // file is complete before the next call is made.
    void usePlan(const Json &plan) { std::ofstream(planPath) << plan.dump(); }

    // The call records written since the last look; the spy's own lines
    // are left out, and each call's start line must come before it.
    std::vector<Json> newRecords()
    {
        std::vector<Json> records;
        std::ifstream log(logPath);
        // There may be no log yet, as at the first look; logRead then stays where it is.
        if (!log)
            return records;
        log.seekg(logRead);
        std::string line;
        // Start lines still waiting for their call line. The thread is part of the key because
        // calls of several threads interleave, and a multiset counts equal pairs separately.
        std::multiset<std::pair<long, std::string>> started;
        while (std::getline(log, line)) {
            const Json record = Json::parse(line);
            if (record.contains("calling")) {
                started.insert({record.at("thread").get<long>(), record.at("calling")});
            } else if (record.contains("function")) {
                const auto start =
                    started.find({record.at("thread").get<long>(), record.at("function")});
                // Collected here and reported by cleanup, since the QtTest macros return without a
                // value and so do not fit a function that returns one.
                if (start == started.end())
                    unstarted.push_back(line);
                else
                    started.erase(start);
                // Kept even without a start line, so the tests' record counts do not depend on the
                // pairing.
                records.push_back(record);
            }
        }
        // The loop ends with the stream in a failed state, in which seekg does nothing and tellg
        // gives -1; clearing it first lets logRead become the end of the file.
        log.clear();
        log.seekg(0, std::ios::end);
        logRead = log.tellg();
        return records;
    }

    // The same stretch of log as raw text, for checks that something appears nowhere in it,
    // whichever line or field it might be in.
    std::string newLogText()
    {
        std::ifstream log(logPath);
        if (!log)
            return {};
        log.seekg(logRead);
        std::string text((std::istreambuf_iterator<char>(log)), {});
        logRead += std::streamoff(text.size());
        return text;
    }

private slots:
    // Runs after every test and every data row, so a call line without its start line fails the
    // row that read it.
    void cleanup()
    {
        // front() must not be called on an empty vector, and the macro may evaluate its message
        // even when the check passes.
        QVERIFY2(unstarted.empty(), unstarted.empty() ? "" : unstarted.front().c_str());
        unstarted.clear();
    }

    void initTestCase()
    {
        QVERIFY(dir.isValid());
        logPath = dir.filePath("calls.jsonl").toStdString();
        planPath = dir.filePath("plan.json").toStdString();
        spytest::spyInThisProcess(SCRIPTED_DRIVER, logPath, planPath);
    }

    void notesOnTheRightLine_data() { spytest::faultyAnswers_data(); }

    void notesOnTheRightLine()
    {
        spytest::checkFaultyAnswer([this](const Json &plan) { usePlan(plan); },
                                   [this] { return newRecords(); });
    }

    // The driver's iReadCard calls its own iReadCardBas, which shares its name with the spy's
    // function. If that inner call reached the spy, a second record would appear; the answer
    // "bas|own" shows that the inner call did take place.
    void ownCallsStayInTheTarget()
    {
        usePlan({{"iReadCard", {{"calls", "iReadCardBas"}, {"answer", "|own"}}},
                 {"iReadCardBas", {{"answer", "bas"}}}});
        newRecords();
        sscard::kit::FencedBuffer out(SSCARD_OUT_SIZE);
        spytest::Outputs outputs;
        outputs.text = out.text();
        QCOMPARE(spytest::callByName("iReadCard", {}, outputs), 0);
        QCOMPARE(QByteArray(out.text()), QByteArray("bas|own"));
        const std::vector<Json> records = newRecords();
        QCOMPARE(records.size(), std::size_t(1));
        QCOMPARE(records.front().at("function").get<std::string>(), std::string("iReadCard"));
    }

    void inputsRecorded()
    {
        usePlan({{"ICC_Reader_Application",
                  {{"answerHex", "1122334455667788"
                                 "9000"}}}});
        newRecords();
        // 1 + 300 = 301 bytes, longer than what the record shows: the newline becomes "*", 199
        // letters follow to make 200 characters, and the full size is given after the cut.
        std::string longText = "\n" + std::string(300, 'A');
        spytest::Inputs inputs;
        inputs.text = longText.c_str();
        inputs.number = 2;
        sscard::kit::FencedBuffer out(SSCARD_OUT_SIZE);
        spytest::Outputs outputs;
        outputs.text = out.text();
        spytest::callByName("iReadCard", inputs, outputs);

        sscard::kit::FencedBuffer response(SSCARD_RESPONSE_SIZE);
        spytest::Outputs bytes;
        bytes.bytes = response.data();
        spytest::callByName("ICC_Reader_Application", {}, bytes);

        const std::vector<Json> records = newRecords();
        QCOMPARE(records.size(), std::size_t(2));
        const Json &read = records[0].at("arguments");
        // Both parameters are of kind Int, so the single inputs.number of 2 shows up in each.
        QCOMPARE(read.at("cardType").get<int>(), 2);
        QCOMPARE(read.at("certificationType").get<int>(), 2);
        // The check information masked to its shape.
        QCOMPARE(read.at("checkInfo").get<std::string>(),
                 "*" + std::string(199, 'A') + "…(301 bytes)");
        const Json &apdu = records[1];
        QCOMPARE(apdu.at("arguments").at("readerHandle").get<int>(), 1);
        QCOMPARE(apdu.at("arguments").at("cardSeat").get<int>(), 1);
        // Length and bytes come from the default command, whose five bytes are recorded in full.
        QCOMPARE(apdu.at("arguments").at("commandLength").get<int>(), 5);
        QCOMPARE(apdu.at("arguments").at("command").get<std::string>(), std::string("0084000008"));
        // 8 data bytes and 2 status bytes make 10; the record shows 16 stars for the data, two per
        // byte, and then 9000.
        QCOMPARE(apdu.at("status").get<int>(), 10);
        // The card's data masked, its status word in clear.
        QCOMPARE(apdu.at("answer").get<std::string>(), std::string(16, '*') + "9000");
    }

    void secretsMasked()
    {
        usePlan({{"ICC_Reader_GetPassword", {{"answer", "802413"}}}});
        newLogText();
        sscard::kit::FencedBuffer password(SSCARD_INFO_SIZE);
        spytest::Outputs text;
        text.text = password.text();
        QCOMPARE(spytest::callByName("ICC_Reader_GetPassword", {}, text), 0);
        // Masking concerns the log alone: the caller still gets the real text.
        QCOMPARE(QByteArray(password.text()), QByteArray("802413"));

        spytest::Inputs verify;
        // Five header bytes, then three data bytes that read 802413 in hexadecimal, the same
        // digits as the password above, so one search of the log covers both calls.
        verify.command = {0x00, 0x20, 0x00, 0x00, 0x03, 0x80, 0x24, 0x13};
        sscard::kit::FencedBuffer response(SSCARD_RESPONSE_SIZE);
        spytest::Outputs bytes;
        bytes.bytes = response.data();
        spytest::callByName("ICC_Reader_Application", verify, bytes);

        const std::string log = newLogText();
        QVERIFY2(log.find("802413") == std::string::npos, log.c_str());
        QVERIFY2(log.find(R"("answer":"******")") != std::string::npos, log.c_str());
        // The header stays readable and the data is replaced by its count, 8 - 5 = 3.
        QVERIFY2(log.find(R"("command":"0020000003 +3 bytes hidden")") != std::string::npos,
                 log.c_str());
    }

    void durationMeasured()
    {
        usePlan({{"iReadDebitRecord", {{"delayMs", 30}}}});
        newRecords();
        sscard::kit::FencedBuffer out(SSCARD_OUT_SIZE);
        spytest::Outputs outputs;
        outputs.text = out.text();
        spytest::callByName("iReadDebitRecord", {}, outputs);
        const std::vector<Json> records = newRecords();
        QCOMPARE(records.size(), std::size_t(1));
        const long long microseconds = records.front().at("microseconds");
        // 30 ms are 30000 microseconds. The upper limit leaves room for a slow machine, yet a
        // value in nanoseconds, 30000000, would exceed it, and one in milliseconds would miss the
        // lower limit.
        QVERIFY2(microseconds >= 30000 && microseconds < 3000000,
                 std::to_string(microseconds).c_str());
    }

    void linesOfSeveralThreadsStayWhole()
    {
        // Long answers from many threads at once, so that lines written in pieces would run into
        // each other and fail to parse.
        const std::string answer(3000, 'z');
        usePlan({{"iReadCardBas", {{"answer", answer}}}});
        newRecords();
        constexpr int kThreads = 8;
        constexpr int kCalls = 50;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([] {
                for (int i = 0; i < kCalls; ++i) {
                    // Each call has a buffer of its own, so the threads share nothing here but the
                    // spy and its driver.
                    std::vector<char> out(SSCARD_OUT_SIZE, '\0');
                    iReadCardBas(3, out.data());
                }
            });
        // All calls must have returned before the log is read, or the count could fall short.
        for (std::thread &thread : threads)
            thread.join();
        // Every line parses on its own, one per call.
        const std::vector<Json> records = newRecords();
        // 8 threads times 50 calls make 400 records; a lost or doubled line changes the count.
        QCOMPARE(records.size(), std::size_t(kThreads * kCalls));
        std::set<long> threadIds;
        for (const Json &record : records) {
            threadIds.insert(record.at("thread").get<long>());
            // Letters are masked as A whatever they were, and the text is cut at 200 characters
            // with its full size behind it.
            QCOMPARE(record.at("answer").get<std::string>(),
                     std::string(200, 'A') + "…(3000 bytes)");
        }
        // The records must tell the threads apart, which newRecords also needs to pair start lines
        // with calls.
        QCOMPARE(threadIds.size(), std::size_t(kThreads));
    }
};

// Runs without an application object, as no test here needs an event loop.
QTEST_APPLESS_MAIN(SpyTest)
#include "tst_spy.moc"
