// The faulty answers of a driver that the spy contains and notes, in process
// and with the driver in its host process alike: every kind of buffer
// overrun, missing terminator, invalid text and wrong length lands as a
// note on its own call's line, the caller's buffer (fenced by an
// inaccessible page) is never written past its size, and what is forwarded
// is otherwise unchanged.  One table, run by tst_spy and tst_spy_isolate.
#pragma once

#include "callbyname.h"
#include "fencedbuffer.h"

#include <QtTest>

#include <nlohmann/json.hpp>

#include <cstring>
#include <functional>
#include <vector>

namespace spytest {

inline void faultyAnswers_data()
{
    QTest::addColumn<QString>("function");
    QTest::addColumn<QByteArray>("entry"); // the scripted driver's plan for the call
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("caller"); // the caller's text, or its bytes in hexadecimal
    QTest::addColumn<QStringList>("notes");

    const QByteArray full16383 = "abc" + QByteArray(16380, '.');
    const QByteArray full255 = "abc" + QByteArray(252, '.');
    const QByteArray full127 = "abc" + QByteArray(124, '.');
    QTest::newRow("card answer as it is")
        << "iReadCard" << QByteArray(R"({"answer":"110105|Mirovel|"})") << 0
        << QByteArray("110105|Mirovel|") << QStringList();
    QTest::newRow("card failure as it is")
        << "iReadCard" << QByteArray(R"({"status":-13,"answer":"卡校验信息不符"})") << -13
        << QByteArray("卡校验信息不符") << QStringList();
    QTest::newRow("card overrun") << "iReadCardBas"
                                  << QByteArray(R"({"answer":"abc","overrun":300})") << 0
                                  << QByteArray("abc")
                                  << QStringList{"wrote 300 bytes past the 16384-byte buffer"};
    QTest::newRow("hsm step overrun")
        << "iWriteCard_HSM_Step2" << QByteArray(R"({"answer":"abc","overrun":1})") << 0
        << QByteArray("abc") << QStringList{"wrote 1 bytes past the 16384-byte buffer"};
    QTest::newRow("overrun to the end of the guard zone")
        << "iDoDebit" << QByteArray(R"({"answer":"abc","overrun":4096})") << 0 << QByteArray("abc")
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
    QTest::newRow("atr overrun") << "ICC_Reader_PowerOn"
                                 << QByteArray(R"({"answerHex":"3B6C","overrun":300})") << 2
                                 << QByteArray("3B6C")
                                 << QStringList{"wrote 300 bytes past the 2048-byte buffer"};
    QTest::newRow("response overrun")
        << "ICC_Reader_Application" << QByteArray(R"({"answerHex":"9000","overrun":3})") << 2
        << QByteArray("9000") << QStringList{"wrote 3 bytes past the 2048-byte buffer"};
    QTest::newRow("card text unterminated")
        << "iReadCard" << QByteArray(R"({"answer":"abc","unterminated":true})") << 0 << full16383
        << QStringList{"no terminating zero within the 16384-byte buffer"};
    QTest::newRow("device id unterminated")
        << "ICC_Reader_GetDevID" << QByteArray(R"({"answer":"abc","unterminated":true})") << 0
        << full255 << QStringList{"no terminating zero within the 256-byte buffer"};
    QTest::newRow("device name unterminated")
        << "ICC_Reader_Open" << QByteArray(R"({"answer":"abc","unterminated":true})") << 1
        << full127 << QStringList{"no terminating zero within the 128-byte buffer"};
    QTest::newRow("unterminated and overrun")
        << "iReadCardBas" << QByteArray(R"({"answer":"abc","unterminated":true,"overrun":300})")
        << 0 << full16383
        << QStringList{"wrote 300 bytes past the 16384-byte buffer",
                       "no terminating zero within the 16384-byte buffer"};
    QTest::newRow("unterminated and overrun by a little")
        << "iReadCard" << QByteArray(R"({"answer":"abc","unterminated":true,"overrun":3})") << 0
        << full16383
        << QStringList{"wrote 3 bytes past the 16384-byte buffer",
                       "no terminating zero within the 16384-byte buffer"};
    QTest::newRow("card text invalid utf-8")
        << "iReadCardBas" << QByteArray(R"({"answer":"abc","invalidUtf8":true})") << 0
        << QByteArray("abc\xC3\x28") << QStringList{"invalid UTF-8"};
    QTest::newRow("version invalid utf-8")
        << "ICC_Reader_Version" << QByteArray(R"({"answerHex":"56FF","length":2})") << 0
        << QByteArray("V\xFF") << QStringList{"invalid UTF-8"};
    QTest::newRow("card failure without a message")
        << "iDoDebit" << QByteArray(R"({"status":-5,"answer":""})") << -5 << QByteArray()
        << QStringList{"failure with an empty message"};
    QTest::newRow("reader failure without a text")
        << "ICC_Reader_Libinfo" << QByteArray(R"({"status":-23,"answer":""})") << -23
        << QByteArray() << QStringList();
    QTest::newRow("version length past the buffer")
        << "ICC_Reader_Version" << QByteArray(R"({"answer":"V1","length":9999})") << 0
        << QByteArray("V1") << QStringList{"versionLength 9999 outside 0 to 256"};
    QTest::newRow("version length negative")
        << "ICC_Reader_Version" << QByteArray(R"({"answer":"V1","length":-1})") << 0
        << QByteArray("V1") << QStringList{"versionLength -1 outside 0 to 256"};
    QTest::newRow("version length not the text's")
        << "ICC_Reader_Version" << QByteArray(R"({"answer":"V1","length":5})") << 0
        << QByteArray("V1") << QStringList{"versionLength 5, but the text has 2 bytes"};
    QTest::newRow("version length longer than the text")
        << "ICC_Reader_Version" << QByteArray(R"({"answer":"V1.0","length":9})") << 0
        << QByteArray("V1.0") << QStringList{"versionLength 9, but the text has 4 bytes"};
    QTest::newRow("version length on failure ignored")
        << "ICC_Reader_Version" << QByteArray(R"({"status":-23,"answer":"","length":9999})") << -23
        << QByteArray() << QStringList();
    QTest::newRow("atr length past the buffer")
        << "ICC_Reader_PowerOn" << QByteArray(R"({"answerHex":"3B6C","status":3000})") << 3000
        << QByteArray("3B6C") << QStringList{"length 3000, more than the 2048-byte buffer"};
    QTest::newRow("atr length short of the bytes")
        << "ICC_Reader_PowerOn" << QByteArray(R"({"answerHex":"3B6C0000863841","status":2})") << 2
        << QByteArray("3B6C0000863841") << QStringList{"length 2, but 7 bytes written"};
    QTest::newRow("response length short of the bytes")
        << "ICC_Reader_Application" << QByteArray(R"({"answerHex":"01020304","status":2})") << 2
        << QByteArray("01020304") << QStringList{"length 2, but 4 bytes written"};
    QTest::newRow("response length as it is")
        << "ICC_Reader_Application" << QByteArray(R"({"answerHex":"6F109000"})") << 4
        << QByteArray("6F109000") << QStringList();
    QTest::newRow("slot state") << "ICC_Reader_GetStatus" << QByteArray(R"({"status":-2})") << -2
                                << QByteArray() << QStringList();
}

// Runs the current row of faultyAnswers_data(): the driver is given the
// row's entry through usePlan, the call is made with fenced buffers, and
// newCalls gives the call lines recorded since it last did.
inline void checkFaultyAnswer(const std::function<void(const nlohmann::json &)> &usePlan,
                              const std::function<std::vector<nlohmann::json>()> &newCalls)
{
    using nlohmann::json;
    QFETCH(QString, function);
    QFETCH(QByteArray, entry);
    QFETCH(int, status);
    QFETCH(QByteArray, caller);
    QFETCH(QStringList, notes);
    usePlan({{function.toStdString(), json::parse(entry.toStdString())}});
    newCalls();

    const auto *row = sscard::contract::find(function.toStdString());
    const auto *answer = row->answerBuffer();
    const std::size_t size = answer != nullptr ? answer->size : 0;
    sscard::kit::FencedBuffer buffer(size);
    int length = -7;
    Outputs outputs;
    const bool bytes = answer != nullptr && answer->kind == sscard::contract::Kind::BytesOut;
    if (bytes)
        outputs.bytes = buffer.data();
    else if (size > 0)
        outputs.text = buffer.text();
    outputs.length = &length;
    QCOMPARE(callByName(function.toStdString(), {}, outputs), status);

    if (bytes) {
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(buffer.data()), caller.size() / 2)
                     .toHex()
                     .toUpper(),
                 caller);
    } else if (size > 0) {
        QCOMPARE(QByteArray(buffer.text(), int(::strnlen(buffer.text(), size))), caller);
    }
    if (function == "ICC_Reader_Version")
        QCOMPARE(length, json::parse(entry.toStdString()).value("length", caller.size()));

    const std::vector<json> records = newCalls();
    QCOMPARE(records.size(), std::size_t(1));
    const json &record = records.front();
    QCOMPARE(QString::fromStdString(record.at("function")), function);
    QCOMPARE(record.at("status").get<int>(), status);
    QStringList recorded;
    for (const json &note : record.value("notes", json::array()))
        recorded << QString::fromStdString(note.get<std::string>());
    QCOMPARE(recorded, notes);
    QVERIFY(record.contains("microseconds"));
}

} // namespace spytest
