// The spy in this process, in front of the scripted driver: every kind of
// buffer overrun, missing terminator, invalid text and wrong length lands as
// a note on its own call's line, the caller's buffer (fenced by an
// inaccessible page) is never written past its size, and what is forwarded
// is otherwise unchanged.
#include "callbyname.h"
#include "fencedbuffer.h"
#include "spytest.h"

#include <QtTest>

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <thread>

using Json = nlohmann::json;

// Each test writes a plan for the scripted driver, skips what the log already holds, calls
// functions through the spy and then compares three things: the status, the caller's buffer and
// the lines added to the log. The position in the log is shared by all tests, so a test that does
// not skip first would also read the lines of earlier calls. Most go through callByName; the
// thread test calls the spy's function directly. The log and plan paths are set once, before the
// first test.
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

    // 0 for a function without an answer buffer, such as ICC_Reader_GetStatus. The name must be
    // one the contract knows, as the row is used unchecked.
    static std::size_t bufferSize(const QString &function)
    {
        const auto *row = sscard::contract::find(function.toStdString());
        return row->answerBuffer() ? row->answerBuffer()->size : 0;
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

    // entry is the plan for the one function called. notes is compared as an ordered list of exact
    // texts, and an empty list means the call must bring no note.
    void notesOnTheRightLine_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("caller"); // the caller's text, or its bytes in hexadecimal
        QTest::addColumn<QStringList>("notes");

        // What a caller sees of an unterminated answer: the text, the driver's filler, and a zero
        // in the buffer's last byte. For 16384 bytes that is 3 + 16380 = 16383 characters; the
        // next two do the same for 256 and 128.
        const QByteArray full16383 = "abc" + QByteArray(16380, '.');
        const QByteArray full255 = "abc" + QByteArray(252, '.');
        const QByteArray full127 = "abc" + QByteArray(124, '.');
        QTest::newRow("card answer as it is")
            << "iReadCard" << QByteArray(R"({"answer":"110105|Mirovel|"})") << 0
            << QByteArray("110105|Mirovel|") << QStringList();
        QTest::newRow("card failure as it is")
            << "iReadCard" << QByteArray(R"({"status":-13,"answer":"卡校验信息不符"})") << -13
            << QByteArray("卡校验信息不符") << QStringList();
        QTest::newRow("card overrun")
            << "iReadCardBas" << QByteArray(R"({"answer":"abc","overrun":300})") << 0
            << QByteArray("abc") << QStringList{"wrote 300 bytes past the 16384-byte buffer"};
        QTest::newRow("hsm step overrun")
            << "iWriteCard_HSM_Step2" << QByteArray(R"({"answer":"abc","overrun":1})") << 0
            << QByteArray("abc") << QStringList{"wrote 1 bytes past the 16384-byte buffer"};
        // From 4096 bytes on the note gives a lower bound instead of the exact count that the 300
        // bytes above get.
        QTest::newRow("overrun past the guard zone")
            << "iDoDebit" << QByteArray(R"({"answer":"abc","overrun":4096})") << 0
            << QByteArray("abc")
            << QStringList{"wrote at least 4096 bytes past the 16384-byte buffer"};
        QTest::newRow("device name overrun")
            << "ICC_Reader_Open" << QByteArray(R"({"answer":"abc","overrun":40})") << 1
            << QByteArray("abc") << QStringList{"wrote 40 bytes past the 128-byte buffer"};
        QTest::newRow("library information overrun")
            << "ICC_Reader_Libinfo" << QByteArray(R"({"answer":"abc","overrun":300})") << 0
            << QByteArray("abc") << QStringList{"wrote 300 bytes past the 256-byte buffer"};
        QTest::newRow("version overrun")
            << "ICC_Reader_Version" << QByteArray(R"({"answer":"abc","overrun":2})") << 0
            << QByteArray("abc") << QStringList{"wrote 2 bytes past the 256-byte buffer"};
        QTest::newRow("device id overrun")
            << "ICC_Reader_GetDevID" << QByteArray(R"({"answer":"abc","overrun":9})") << 0
            << QByteArray("abc") << QStringList{"wrote 9 bytes past the 256-byte buffer"};
        QTest::newRow("password overrun")
            << "ICC_Reader_GetPassword" << QByteArray(R"({"answer":"123456","overrun":5})") << 0
            << QByteArray("123456") << QStringList{"wrote 5 bytes past the 256-byte buffer"};
        // These functions answer the number of bytes as their status: 3B6C is two bytes, hence 2.
        QTest::newRow("atr overrun")
            << "ICC_Reader_PowerOn" << QByteArray(R"({"answerHex":"3B6C","overrun":300})") << 2
            << QByteArray("3B6C") << QStringList{"wrote 300 bytes past the 2048-byte buffer"};
        QTest::newRow("response overrun")
            << "ICC_Reader_Application" << QByteArray(R"({"answerHex":"9000","overrun":3})") << 2
            << QByteArray("9000") << QStringList{"wrote 3 bytes past the 2048-byte buffer"};
        QTest::newRow("card text unterminated")
            << "iReadCard" << QByteArray(R"({"answer":"abc","unterminated":true})") << 0
            << full16383 << QStringList{"no terminating zero within the 16384-byte buffer"};
        QTest::newRow("device id unterminated")
            << "ICC_Reader_GetDevID" << QByteArray(R"({"answer":"abc","unterminated":true})") << 0
            << full255 << QStringList{"no terminating zero within the 256-byte buffer"};
        QTest::newRow("device name unterminated")
            << "ICC_Reader_Open" << QByteArray(R"({"answer":"abc","unterminated":true})") << 1
            << full127 << QStringList{"no terminating zero within the 128-byte buffer"};
        // Both faults in one call give two notes, the overrun first.
        QTest::newRow("unterminated and overrun")
            << "iReadCardBas" << QByteArray(R"({"answer":"abc","unterminated":true,"overrun":300})")
            << 0 << full16383
            << QStringList{"wrote 300 bytes past the 16384-byte buffer",
                           "no terminating zero within the 16384-byte buffer"};
        // C3 opens a two-byte sequence, but 28 cannot continue one. The caller still gets both
        // bytes unchanged.
        QTest::newRow("card text invalid utf-8")
            << "iReadCardBas" << QByteArray(R"({"answer":"abc","invalidUtf8":true})") << 0
            << QByteArray("abc\xC3\x28") << QStringList{"invalid UTF-8"};
        // FF occurs nowhere in UTF-8. The length of 2 matches the two bytes, so no second note
        // about the length joins this one.
        QTest::newRow("version invalid utf-8")
            << "ICC_Reader_Version" << QByteArray(R"({"answerHex":"56FF","length":2})") << 0
            << QByteArray("V\xFF") << QStringList{"invalid UTF-8"};
        QTest::newRow("card failure without a message")
            << "iDoDebit" << QByteArray(R"({"status":-5,"answer":""})") << -5 << QByteArray()
            << QStringList{"failure with an empty message"};
        // Unlike the card function above, a reader function may fail with an empty text and get no
        // note.
        QTest::newRow("reader failure without a text")
            << "ICC_Reader_Libinfo" << QByteArray(R"({"status":-23,"answer":""})") << -23
            << QByteArray() << QStringList();
        // Out of range brings the range note alone, though 9999 also differs from the text's 2
        // bytes.
        QTest::newRow("version length past the buffer")
            << "ICC_Reader_Version" << QByteArray(R"({"answer":"V1","length":9999})") << 0
            << QByteArray("V1") << QStringList{"versionLength 9999 outside 0 to 256"};
        QTest::newRow("version length negative")
            << "ICC_Reader_Version" << QByteArray(R"({"answer":"V1","length":-1})") << 0
            << QByteArray("V1") << QStringList{"versionLength -1 outside 0 to 256"};
        // 5 lies within 0 to 256, so here the length is compared with the text itself.
        QTest::newRow("version length not the text's")
            << "ICC_Reader_Version" << QByteArray(R"({"answer":"V1","length":5})") << 0
            << QByteArray("V1") << QStringList{"versionLength 5, but the text has 2 bytes"};
        QTest::newRow("version length on failure ignored")
            << "ICC_Reader_Version" << QByteArray(R"({"status":-23,"answer":"","length":9999})")
            << -23 << QByteArray() << QStringList();
        // The status is passed on as 3000 although the buffer ends at 2048; the test compares just
        // the two bytes named in caller.
        QTest::newRow("atr length past the buffer")
            << "ICC_Reader_PowerOn" << QByteArray(R"({"answerHex":"3B6C","status":3000})") << 3000
            << QByteArray("3B6C") << QStringList{"length 3000, more than the 2048-byte buffer"};
        // All seven bytes reach the caller although the status claims two: the mismatch is noted,
        // not corrected.
        QTest::newRow("atr length short of the bytes")
            << "ICC_Reader_PowerOn" << QByteArray(R"({"answerHex":"3B6C0000863841","status":2})")
            << 2 << QByteArray("3B6C0000863841") << QStringList{"length 2, but 7 bytes written"};
        QTest::newRow("response length as it is")
            << "ICC_Reader_Application" << QByteArray(R"({"answerHex":"6F109000"})") << 4
            << QByteArray("6F109000") << QStringList();
        QTest::newRow("slot state") << "ICC_Reader_GetStatus" << QByteArray(R"({"status":-2})")
                                    << -2 << QByteArray() << QStringList();
    }

    void notesOnTheRightLine()
    {
        QFETCH(QString, function);
        QFETCH(QByteArray, entry);
        QFETCH(int, status);
        QFETCH(QByteArray, caller);
        QFETCH(QStringList, notes);
        usePlan({{function.toStdString(), Json::parse(entry.toStdString())}});
        // Called for its side effect: it moves logRead past earlier lines, so that the count of
        // one record below holds.
        newRecords();

        const std::size_t size = bufferSize(function);
        sscard::kit::FencedBuffer buffer(size);
        // A value no row expects, so the length check below cannot pass unless the call wrote the
        // length.
        int length = -7;
        spytest::Outputs outputs;
        const auto *row = sscard::contract::find(function.toStdString());
        const bool bytes =
            size > 0 && row->answerBuffer()->kind == sscard::contract::Kind::BytesOut;
        if (bytes)
            outputs.bytes = buffer.data();
        else if (size > 0)
            outputs.text = buffer.text();
        // Set for every function; callByName hands it only to those with a LengthOut parameter.
        outputs.length = &length;
        QCOMPARE(spytest::callByName(function.toStdString(), {}, outputs), status);

        if (bytes) {
            // caller holds two hexadecimal digits per byte, so half its size is the number of
            // bytes to compare: "3B6C" checks 2.
            QCOMPARE(QByteArray(reinterpret_cast<const char *>(buffer.data()), caller.size() / 2)
                         .toHex()
                         .toUpper(),
                     caller);
        } else if (size > 0) {
            // Reads up to the first zero, so it also depends on the spy having left a terminator
            // within the buffer.
            QCOMPARE(QByteArray(buffer.text()), caller);
        }
        // The planned length must arrive unchanged, even 9999 or -1; without one in the plan it is
        // the text's own, 3 for "abc".
        if (function == "ICC_Reader_Version")
            QCOMPARE(length, Json::parse(entry.toStdString()).value("length", caller.size()));

        const std::vector<Json> records = newRecords();
        QCOMPARE(records.size(), std::size_t(1));
        const Json &record = records.front();
        QCOMPARE(QString::fromStdString(record.at("function")), function);
        QCOMPARE(record.at("status").get<int>(), status);
        QStringList recorded;
        // A record without a notes field counts as one with no notes.
        for (const Json &note : record.value("notes", Json::array()))
            recorded << QString::fromStdString(note.get<std::string>());
        QCOMPARE(recorded, notes);
        QVERIFY(record.contains("microseconds"));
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
