// The driver kit: the checks of an answer, fenced buffers, UTF-8, and the
// record writer's lines in their forms.
#include "answercheck.h"
#include "callrecord.h"
#include "fencedbuffer.h"
#include "masking.h"
#include "parametervisit.h"
#include "recordwriter.h"
#include "utf8.h"

#include <QtTest>

#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>
#include <span>

using namespace sscard::kit;
using sscard::contract::find;
using sscard::contract::Function;
using sscard::contract::Kind;

class KitTest : public QObject
{
    Q_OBJECT

    static std::string callLine(const RecordForm &form, const Record &record)
    {
        std::string line;
        appendCallLine(line, form, callHead(form, record), record);
        return line;
    }

    static Record unblockRecord()
    {
        Record record;
        record.time = std::chrono::system_clock::from_time_t(1'800'000'000);
        record.thread = 4711;
        record.function = "iUnblockPIN";
        record.arguments = {{"cardType", Value::number(3)}, {"checkInfo", Value::quoted("a\\b")}};
        record.answer = Value::quoted("");
        record.microseconds = 812;
        record.notes = {"a \"note\""};
        return record;
    }

    // A line as the form writes it: the head's time and thread first, inside
    // the object for JSON.
    static QByteArray withStamp(const RecordForm &form, const CallHead &head, QByteArray line)
    {
        const QByteArray stamp = QByteArray::fromStdString(head.stamp);
        return form.json ? line.insert(1, stamp) : stamp + line;
    }

private slots:
    // The walk meets each parameter of every function once, in order, with
    // its row's kind, and tells an input's place among the inputs.
    void parameterWalk()
    {
        for (const Function &function : sscard::contract::functions()) {
            struct Met
            {
                std::size_t index;
                Kind kind;
                std::size_t inputIndex;
            };
            std::vector<Met> met;
            std::size_t inputCount = 0;
            visitFunction(function.id, [&](auto tag) {
                constexpr sscard::contract::Id I = decltype(tag)::value;
                inputCount = kInputCount<I>;
                makeArguments<I>([&](auto at) -> typename decltype(at)::type {
                    using At = decltype(at);
                    met.push_back({At::index, At::kind, At::inputIndex});
                    return {};
                });
            });
            const char *name = function.name.data();
            QVERIFY2(met.size() == function.parameterCount, name);
            std::size_t inputs = 0;
            for (std::size_t i = 0; i < met.size(); ++i) {
                QVERIFY2(met[i].index == i, name);
                QVERIFY2(met[i].kind == function.parameters[i].kind, name);
                QVERIFY2(met[i].inputIndex == inputs, name);
                inputs += function.parameters[i].isInput() ? 1 : 0;
            }
            QVERIFY2(inputCount == inputs, name);
        }
    }

    // A call's arguments mapped and visited by kind, each once, in order.
    void argumentsMappedAndVisited()
    {
        using sscard::contract::Id;
        unsigned char command[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
        unsigned char response[2] = {};
        unsigned char handedResponse[2] = {};
        const Arguments<Id::ICC_Reader_Application> mapped =
            mapArguments<Id::ICC_Reader_Application>(
                [&](auto at, auto argument) -> typename decltype(at)::type {
                    using At = decltype(at);
                    if constexpr (At::kind == Kind::BytesOut)
                        return handedResponse;
                    else if constexpr (At::kind == Kind::Handle)
                        return argument + 1;
                    else
                        return argument;
                },
                std::int64_t(7), std::uint8_t(1), std::int64_t(sizeof command),
                static_cast<const unsigned char *>(command),
                static_cast<unsigned char *>(response));
        QCOMPARE(std::get<0>(mapped), std::int64_t(8));
        QCOMPARE(std::get<2>(mapped), std::int64_t(sizeof command));
        QCOMPARE(std::get<3>(mapped), static_cast<const unsigned char *>(command));
        QCOMPARE(std::get<4>(mapped), static_cast<unsigned char *>(handedResponse));

        QStringList seen;
        std::apply(
            [&](auto... arguments) {
                visitArguments<Id::ICC_Reader_Application>(
                    [&](auto at, auto) {
                        seen << QString::fromLatin1(decltype(at)::parameter().name.data(),
                                                    int(decltype(at)::parameter().name.size()));
                    },
                    arguments...);
            },
            mapped);
        QCOMPARE(seen,
                 (QStringList{"readerHandle", "cardSeat", "commandLength", "command", "response"}));
    }

    void answerChecks_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("answer"); // written from the buffer's start
        QTest::addColumn<int>("past");          // guard bytes overwritten
        QTest::addColumn<int>("versionLength"); // -1000: none
        QTest::addColumn<QStringList>("notes");
        QTest::newRow("clean") << "iReadCard" << 0 << QByteArray("a|b|") << 0 << -1000
                               << QStringList();
        QTest::newRow("overrun") << "iReadCard" << 0 << QByteArray("a") << 300 << -1000
                                 << QStringList{"wrote 300 bytes past the 16384-byte buffer"};
        QTest::newRow("whole guard zone")
            << "ICC_Reader_Libinfo" << 0 << QByteArray("a") << int(kGuardSize) << -1000
            << QStringList{"wrote at least 4096 bytes past the 256-byte buffer"};
        QTest::newRow("unterminated")
            << "ICC_Reader_GetDevID" << 0 << QByteArray(256, 'x') << 0 << -1000
            << QStringList{"no terminating zero within the 256-byte buffer"};
        QTest::newRow("invalid utf-8") << "iReadCardBas" << 0 << QByteArray("\xC3\x28") << 0
                                       << -1000 << QStringList{"invalid UTF-8"};
        QTest::newRow("empty card failure") << "iDoDebit" << -5 << QByteArray() << 0 << -1000
                                            << QStringList{"failure with an empty message"};
        QTest::newRow("empty reader failure")
            << "ICC_Reader_Libinfo" << -23 << QByteArray() << 0 << -1000 << QStringList();
        QTest::newRow("empty card success")
            << "iReadDebitRecord" << 0 << QByteArray() << 0 << -1000 << QStringList();
        QTest::newRow("version length right")
            << "ICC_Reader_Version" << 0 << QByteArray("V1.0") << 0 << 4 << QStringList();
        QTest::newRow("version length wrong")
            << "ICC_Reader_Version" << 0 << QByteArray("V1.0") << 0 << 3
            << QStringList{"versionLength 3, but the text has 4 bytes"};
        QTest::newRow("version length past the buffer")
            << "ICC_Reader_Version" << 0 << QByteArray("V1.0") << 0 << 257
            << QStringList{"versionLength 257 outside 0 to 256"};
        QTest::newRow("atr right") << "ICC_Reader_PowerOn" << 3 << QByteArray("\x3B\x00\x11", 3)
                                   << 0 << -1000 << QStringList();
        QTest::newRow("atr longer than said")
            << "ICC_Reader_PowerOn" << 2 << QByteArray("\x3B\x00\x11", 3) << 0 << -1000
            << QStringList{"length 2, but 3 bytes written"};
        QTest::newRow("response past the buffer")
            << "ICC_Reader_Application" << 2049 << QByteArray("\x90\x00", 2) << 0 << -1000
            << QStringList{"length 2049, more than the 2048-byte buffer"};
        QTest::newRow("response failure") << "ICC_Reader_Application" << -25
                                          << QByteArray("\x90", 1) << 0 << -1000 << QStringList();
        QTest::newRow("status only")
            << "ICC_Reader_Close" << -23 << QByteArray() << 0 << -1000 << QStringList();
    }

    void answerChecks()
    {
        QFETCH(QString, function);
        QFETCH(int, status);
        QFETCH(QByteArray, answer);
        QFETCH(int, past);
        QFETCH(int, versionLength);
        QFETCH(QStringList, notes);
        const Function *row = find(function.toStdString());
        const std::size_t size = row->answerBuffer() ? row->answerBuffer()->size : 0;
        std::vector<unsigned char> buffer(size + kGuardSize, 0);
        std::fill(buffer.begin() + std::ptrdiff_t(size), buffer.end(), kGuardByte);
        std::copy(answer.begin(), answer.end(), buffer.begin());
        std::fill_n(buffer.begin() + std::ptrdiff_t(size), past, 'X');
        const std::optional<int> length =
            versionLength == -1000 ? std::nullopt : std::optional<int>(versionLength);
        QStringList found;
        for (const std::string &note :
             checkAnswer(*row, status, size ? buffer.data() : nullptr, length))
            found << QString::fromStdString(note);
        QCOMPARE(found, notes);
    }

    void guardZone()
    {
        std::vector<unsigned char> guard(kGuardSize, kGuardByte);
        QCOMPARE(bytesPastEnd(guard.data()), std::size_t(0));
        guard[9] = 0;
        QCOMPARE(bytesPastEnd(guard.data()), std::size_t(10));
        guard[0] = 'X';
        QCOMPARE(bytesPastEnd(guard.data()), std::size_t(10));
        const unsigned char text[] = {'a', 'b', 0, 'c'};
        QCOMPARE(bufferText(text, 4), std::string_view("ab"));
        QCOMPARE(bufferText(text, 1), std::string_view("a"));
    }

    // A fenced buffer with a guard zone measures an overrun shorter than the
    // zone, tells a text without its terminator, and starts afresh on clear().
    void fencedBufferGuardZone_data()
    {
        QTest::addColumn<int>("written");
        QTest::addColumn<int>("past");
        QTest::addColumn<bool>("terminated");
        QTest::newRow("short text") << 5 << 0 << true;
        QTest::newRow("fills all but the terminator") << 99 << 0 << true;
        QTest::newRow("fills the buffer") << 100 << 0 << false;
        QTest::newRow("one byte past") << 101 << 1 << false;
        QTest::newRow("300 bytes past") << 400 << 300 << false;
        QTest::newRow("to the zone's end") << 100 + int(kGuardSize) << int(kGuardSize) << false;
    }

    void fencedBufferGuardZone()
    {
        QFETCH(int, written);
        QFETCH(int, past);
        QFETCH(bool, terminated);
        const FencedBuffer buffer(100, kGuardSize);
        QCOMPARE(buffer.bytesPastEnd(), std::size_t(0));
        std::memset(buffer.data(), 'X', std::size_t(written));
        QCOMPARE(buffer.bytesPastEnd(), std::size_t(past));
        QCOMPARE(buffer.terminated(), terminated);
        buffer.clear();
        QCOMPARE(buffer.bytesPastEnd(), std::size_t(0));
        QVERIFY(buffer.terminated());
        QCOMPARE(buffer.data()[0], 0);
    }

    // Past the guard zone lies the inaccessible page: the write faults there.
    void fencedBufferFaultsPastItsZone()
    {
        const FencedBuffer buffer(100, 16);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            ::signal(SIGSEGV, SIG_DFL); // not the test library's handler, nor a sanitizer's
            std::memset(buffer.data(), 'X', 100 + 16 + 1);
            ::_exit(0);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), SIGSEGV);
    }

    // The end of the last byte that differs from the fill, wherever it is:
    // within or across the blocks the search compares at once, or in the
    // bytes before the first whole block.
    void endOfLastOtherFindsTheLastChange_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("fill");
        QTest::addColumn<QList<int>>("changed");
        QTest::newRow("empty") << 0 << 0 << QList<int>{};
        QTest::newRow("untouched zeros") << 16384 << 0 << QList<int>{};
        QTest::newRow("untouched guard") << 4096 << int(kGuardByte) << QList<int>{};
        QTest::newRow("first byte") << 16384 << 0 << QList<int>{0};
        QTest::newRow("last byte") << 16384 << 0 << QList<int>{16383};
        QTest::newRow("each side of a block's edge") << 4096 << 0 << QList<int>{511, 512};
        QTest::newRow("before the first whole block") << 1000 << 0 << QList<int>{3, 487};
        QTest::newRow("a short buffer") << 7 << int(kGuardByte) << QList<int>{5};
        QTest::newRow("two changes, the later counts")
            << 4096 << int(kGuardByte) << QList<int>{100, 3000};
        QTest::newRow("odd size, a change at its end") << 2053 << 0 << QList<int>{2052};
    }

    void endOfLastOtherFindsTheLastChange()
    {
        QFETCH(int, size);
        QFETCH(int, fill);
        QFETCH(QList<int>, changed);
        // Bytes of the fill on both sides, which the search must not read as
        // its own.
        std::vector<unsigned char> bytes(std::size_t(size) + 64, static_cast<unsigned char>(fill));
        bytes[0] = static_cast<unsigned char>(fill ^ 1);
        bytes.back() = static_cast<unsigned char>(fill ^ 1);
        unsigned char *data = bytes.data() + 32;
        std::size_t expected = 0;
        for (const int at : changed) {
            data[at] = static_cast<unsigned char>(fill ^ 0x40);
            expected = std::max(expected, std::size_t(at) + 1);
        }
        QCOMPARE(endOfLastOther(data, std::size_t(size), static_cast<unsigned char>(fill)),
                 expected);
    }

    void sequenceLength_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("length");
        QTest::newRow("ascii") << QByteArray("A") << 1;
        QTest::newRow("two bytes") << QByteArray("\xC3\xA9") << 2;
        QTest::newRow("chinese") << QByteArray("\xE5\x8D\xA1") << 3;
        QTest::newRow("four bytes") << QByteArray("\xF0\x9F\x92\xB3") << 4;
        QTest::newRow("stray continuation") << QByteArray("\x80") << 0;
        QTest::newRow("overlong two") << QByteArray("\xC0\xAF") << 0;
        QTest::newRow("overlong three") << QByteArray("\xE0\x80\xAF") << 0;
        QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << 0;
        QTest::newRow("past U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << 0;
        QTest::newRow("cut short") << QByteArray("\xE5\x8D") << 0;
        QTest::newRow("bad continuation") << QByteArray("\xE5\x41\xA1") << 0;
    }

    void sequenceLength()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, length);
        QCOMPARE(utf8::sequenceLength(bytes.toStdString(), 0), std::size_t(length));
        QCOMPARE(utf8::isValid(bytes.toStdString()), length == bytes.size());
    }

    // A text checked eight bytes at a time while they are ASCII: a bad or a
    // good sequence at every place within and across those words.
    void validityAmidAscii_data()
    {
        QTest::addColumn<QByteArray>("inserted");
        QTest::addColumn<bool>("valid");
        QTest::newRow("chinese") << QByteArray("\xE5\x8D\xA1") << true;
        QTest::newRow("stray continuation") << QByteArray("\x80") << false;
        QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << false;
        QTest::newRow("lead without continuation") << QByteArray("\xE5") << false;
    }

    void validityAmidAscii()
    {
        QFETCH(QByteArray, inserted);
        QFETCH(bool, valid);
        const QByteArray ascii("SSSEEF06|08|0123456789|$");
        for (int at = 0; at <= ascii.size(); ++at) {
            const QByteArray text = ascii.left(at) + inserted + ascii.mid(at);
            QVERIFY2(utf8::isValid(text.toStdString()) == valid, text.constData());
            // Cut short at the very end, after the words before it.
            if (inserted.size() > 1)
                QVERIFY(!utf8::isValid((ascii.left(at) + inserted.left(1)).toStdString()));
        }
    }

    void quotableText_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("shown");
        QTest::newRow("plain") << QByteArray("SSSEEF06|08|$") << QByteArray("SSSEEF06|08|$");
        QTest::newRow("chinese kept") << QByteArray("读卡失败") << QByteArray("读卡失败");
        QTest::newRow("quote and backslash") << QByteArray("a\"b\\c") << QByteArray("a\\\"b\\\\c");
        QTest::newRow("control bytes") << QByteArray("a\nb\x7F", 4) << QByteArray("a\\x0Ab\\x7F");
        QTest::newRow("invalid utf-8")
            << QByteArray("\xFF\xE5\x8D") << QByteArray("\\xFF\\xE5\\x8D");
        QTest::newRow("cut at 200")
            << QByteArray(250, 'x') << QByteArray(200, 'x') + QByteArray("…(250 bytes)");
        // 67 three-byte characters are 201 bytes: the 67th does not fit.
        QTest::newRow("cut between characters")
            << QByteArray("卡").repeated(67) << QByteArray("卡").repeated(66) + "…(201 bytes)";
    }

    void quotableText()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, shown);
        QCOMPARE(QByteArray::fromStdString(quotable(text.toStdString())), shown);
    }

    void secretsMasked()
    {
        QCOMPARE(maskSecret("123456"), std::string("******"));
        QCOMPARE(maskSecret("密码1"), std::string("***"));
        QCOMPARE(maskSecret(""), std::string());
    }

    void cardholderDataMasked_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("masked");
        QTest::newRow("basic information")
            << QByteArray("320200|110105197703152398|31570864X|Mirovel|3.00|")
            << QByteArray("999999|999999999999999999|99999999A|AAAAAAA|9*99|");
        QTest::newRow("chinese, one mark a character")
            << QByteArray("\xE5\xBC\xA0\xE4\xB8\x89|") << QByteArray("**|");
        QTest::newRow("empty fields kept") << QByteArray("||a|") << QByteArray("||A|");
        QTest::newRow("ill-formed bytes shown as such")
            << QByteArray("ab\xC3\x28") << QByteArray("AA?*");
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }

    void cardholderDataMasked()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, masked);
        QCOMPARE(QByteArray::fromStdString(maskCardholderData(text.toStdString())), masked);
    }

    void cardholderDataParameters_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("parameter");
        QTest::addColumn<bool>("holds");
        QTest::newRow("card answer") << "iReadCardBas"
                                     << "out" << true;
        QTest::newRow("check information") << "iReadCard"
                                           << "checkInfo" << true;
        QTest::newRow("file address") << "iReadCard"
                                      << "fileAddress" << false;
        QTest::newRow("data written") << "iWriteCard"
                                      << "data" << true;
        QTest::newRow("encryption machine's data") << "iReloadPIN_HSM_Step2"
                                                   << "authenticationData" << true;
        QTest::newRow("card type") << "iReadCard"
                                   << "cardType" << false;
        QTest::newRow("card's response") << "ICC_Reader_Application"
                                         << "response" << true;
        QTest::newRow("command") << "ICC_Reader_Application"
                                 << "command" << false;
        QTest::newRow("answer to reset") << "ICC_Reader_PowerOn"
                                         << "atr" << false;
        QTest::newRow("reader's text") << "ICC_Reader_GetDevID"
                                       << "deviceId" << false;
    }

    void cardholderDataParameters()
    {
        QFETCH(QString, function);
        QFETCH(QString, parameter);
        QFETCH(bool, holds);
        const sscard::contract::Function *row = sscard::contract::find(function.toStdString());
        QVERIFY(row != nullptr);
        const auto end = row->parameters.begin() + std::ptrdiff_t(row->parameterCount);
        const auto found = std::find_if(row->parameters.begin(), end, [&](const auto &candidate) {
            return candidate.name == parameter.toStdString();
        });
        QVERIFY(found != end);
        QCOMPARE(sscard::kit::holdsCardholderData(*row, *found), holds);
    }

    void commands_data()
    {
        QTest::addColumn<QByteArray>("apdu");
        QTest::addColumn<QByteArray>("recorded");
        QTest::newRow("select shown")
            << QByteArray::fromHex("00A40000023F00") << QByteArray("00A40000023F00");
        QTest::newRow("read binary shown")
            << QByteArray::fromHex("00B0950010") << QByteArray("00B0950010");
        QTest::newRow("verify hidden")
            << QByteArray::fromHex("0020000003123456") << QByteArray("0020000003 +3 bytes hidden");
        QTest::newRow("change reference data hidden")
            << QByteArray::fromHex("002400000612345665432F")
            << QByteArray("0024000006 +6 bytes hidden");
        QTest::newRow("reset retry counter hidden")
            << QByteArray::fromHex("002C000008AABBCCDD11223344")
            << QByteArray("002C000008 +8 bytes hidden");
        QTest::newRow("unknown instruction hidden")
            << QByteArray::fromHex("80F2000003010203") << QByteArray("80F2000003 +3 bytes hidden");
        QTest::newRow("header only") << QByteArray::fromHex("00200000") << QByteArray("00200000");
    }

    void commands()
    {
        QFETCH(QByteArray, apdu);
        QFETCH(QByteArray, recorded);
        const Value value = Value::command(reinterpret_cast<const unsigned char *>(apdu.data()),
                                           std::size_t(apdu.size()));
        QCOMPARE(QByteArray::fromStdString(value.text), recorded);
    }

    void longBytesCut()
    {
        const std::vector<unsigned char> bytes(300, 0xAB);
        const std::string text = Value::hex(bytes.data(), bytes.size()).text;
        QCOMPARE(QByteArray::fromStdString(text),
                 QByteArray("AB").repeated(200) + QByteArray("…(300 bytes)"));
    }

    void recordForms()
    {
        Record record;
        record.time =
            std::chrono::system_clock::from_time_t(1'800'000'000) + std::chrono::milliseconds(42);
        record.thread = 4711;
        record.function = "iReadCard";
        record.arguments = {{"cardType", Value::number(3)},
                            {"checkInfo", Value::quoted("id|\"no\"|")},
                            {"fileAddress", Value::raw("null")}};
        record.status = -5;
        record.answer = Value::quoted("读卡失败");
        record.microseconds = 812;
        record.notes = {"no terminator within the 16384-byte buffer", "invalid UTF-8"};

        const std::string line = callLine({}, record);
        const std::string expectedTail =
            " [4711] iReadCard(cardType=3, checkInfo=\"id|\\\"no\\\"|\", fileAddress=null) -> -5: "
            "\"读卡失败\" (812 us) [note: no terminator within the 16384-byte buffer] "
            "[note: invalid UTF-8]\n";
        QVERIFY2(line.size() > expectedTail.size(), line.c_str());
        QCOMPARE(QByteArray::fromStdString(line.substr(23)),
                 QByteArray::fromStdString(expectedTail));
        QVERIFY(line.substr(19, 4) == ".042");

        const std::string json = callLine({.json = true}, record);
        const nlohmann::json object = nlohmann::json::parse(json);
        QCOMPARE(object.at("function").get<std::string>(), std::string("iReadCard"));
        QCOMPARE(object.at("thread").get<long>(), 4711L);
        QCOMPARE(object.at("arguments").at("cardType").get<int>(), 3);
        QCOMPARE(object.at("arguments").at("checkInfo").get<std::string>(),
                 std::string("id|\\\"no\\\"|"));
        QVERIFY(object.at("arguments").at("fileAddress").is_string());
        QCOMPARE(object.at("status").get<int>(), -5);
        QCOMPARE(object.at("answer").get<std::string>(), std::string("读卡失败"));
        QCOMPARE(object.at("microseconds").get<long long>(), 812LL);
        QCOMPARE(object.at("notes"), nlohmann::json::array({record.notes[0], record.notes[1]}));
        QCOMPARE(object.at("time").get<std::string>(), line.substr(0, 23));
        // The keys in the order a person reads them, as the text has them.
        QVERIFY2(json.find("{\"time\":") == 0 &&
                     json.find("\"thread\"") < json.find("\"function\"") &&
                     json.find("\"function\"") < json.find("\"arguments\"") &&
                     json.find("\"arguments\"") < json.find("\"status\"") &&
                     json.find("\"status\"") < json.find("\"answer\""),
                 json.c_str());
    }

    void recordWithoutAnswer()
    {
        Record record;
        record.function = "ICC_Reader_Close";
        record.arguments = {{"readerHandle", Value::number(7)}};
        const std::string line = callLine({}, record);
        QVERIFY2(line.size() > 24 &&
                     line.substr(23) == " [0] ICC_Reader_Close(readerHandle=7) -> 0\n",
                 line.c_str());
        const nlohmann::json object = nlohmann::json::parse(callLine({.json = true}, record));
        QVERIFY(!object.contains("answer"));
        QVERIFY(!object.contains("microseconds"));
        QVERIFY(!object.contains("notes"));
    }

    // Every line of one call in each form, whole where the form has no time.
    void callLines_data()
    {
        QTest::addColumn<bool>("json");
        QTest::addColumn<bool>("diffable");
        QTest::addColumn<QByteArray>("start");
        QTest::addColumn<QByteArray>("call");

        QTest::newRow("text") << false << false
                              << QByteArray("→ iUnblockPIN(cardType=3, checkInfo=\"a\\\\b\")\n")
                              << QByteArray("iUnblockPIN(cardType=3, checkInfo=\"a\\\\b\") -> 0: "
                                            "\"\" (812 us) [note: a \"note\"]\n");
        QTest::newRow("text diffable")
            << false << true << QByteArray("→ iUnblockPIN(cardType=3, checkInfo=\"a\\\\b\")\n")
            << QByteArray("iUnblockPIN(cardType=3, checkInfo=\"a\\\\b\") -> 0: \"\" "
                          "[note: a \"note\"]\n");
        // The check information a\b is quoted in the text as a\\b, and that
        // escaped once more in JSON.
        const QByteArray arguments = "{\"cardType\":3,\"checkInfo\":\"a\\\\\\\\b\"}";
        const QByteArray start = "{\"calling\":\"iUnblockPIN\",\"arguments\":" + arguments + "}\n";
        const QByteArray call = "{\"function\":\"iUnblockPIN\",\"arguments\":" + arguments +
                                ",\"status\":0,\"answer\":\"\"";
        const QByteArray notes = ",\"notes\":[\"a \\\"note\\\"\"]}\n";
        QTest::newRow("json") << true << false << start << call + ",\"microseconds\":812" + notes;
        QTest::newRow("json diffable") << true << true << start << call + notes;
    }

    void callLines()
    {
        QFETCH(bool, json);
        QFETCH(bool, diffable);
        QFETCH(QByteArray, start);
        QFETCH(QByteArray, call);
        const RecordForm form{.json = json, .diffable = diffable};
        const Record record = unblockRecord();
        const CallHead head = callHead(form, record);
        std::string line = "kept|";
        appendStartLine(line, form, head);
        QCOMPARE(QByteArray::fromStdString(line), "kept|" + withStamp(form, head, start));
        line.clear();
        appendCallLine(line, form, head, record);
        QCOMPARE(QByteArray::fromStdString(line), withStamp(form, head, call));
        if (json) {
            QVERIFY(nlohmann::json::accept(start.toStdString()));
            QVERIFY(nlohmann::json::accept(call.toStdString()));
        }
    }

    // A call cut short: struck by a fault of its own thread, or ended with
    // the process, with how long it had run but in the diffable form.
    void cutShortLines_data()
    {
        QTest::addColumn<bool>("json");
        QTest::addColumn<bool>("diffable");
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("struck");
        QTest::addColumn<QByteArray>("fate");
        QTest::addColumn<QByteArray>("line");

        const QByteArray text = "iUnblockPIN(cardType=3, checkInfo=\"a\\\\b\") -> ";
        const QByteArray json = "{\"function\":\"iUnblockPIN\",\"arguments\":{\"cardType\":3,"
                                "\"checkInfo\":\"a\\\\\\\\b\"},"
                                "\"ended\":\"";
        QTest::newRow("crashed") << false << false << SIGSEGV << true << QByteArray()
                                 << text + "crashed: SIGSEGV\n";
        QTest::newRow("crashed json")
            << true << false << SIGBUS << true << QByteArray() << json + "crashed: SIGBUS\"}\n";
        QTest::newRow("fault of another thread")
            << false << false << SIGSEGV << false << QByteArray()
            << text + "did not return: ended by SIGSEGV after 12.3 s\n";
        QTest::newRow("ended by a sent signal")
            << false << false << SIGTERM << true << QByteArray()
            << text + "did not return: ended by SIGTERM after 12.3 s\n";
        QTest::newRow("process exited")
            << false << false << 0 << false << QByteArray("the process exited")
            << text + "did not return: the process exited after 12.3 s\n";
        QTest::newRow("process exited diffable")
            << false << true << 0 << false << QByteArray("the process exited")
            << text + "did not return: the process exited\n";
        QTest::newRow("ended json") << true << false << SIGHUP << false << QByteArray()
                                    << json + "did not return: ended by SIGHUP after 12.3 s\"}\n";
        QTest::newRow("ended json diffable") << true << true << SIGINT << false << QByteArray()
                                             << json + "did not return: ended by SIGINT\"}\n";
    }

    void cutShortLines()
    {
        QFETCH(bool, json);
        QFETCH(bool, diffable);
        QFETCH(int, signal);
        QFETCH(bool, struck);
        QFETCH(QByteArray, fate);
        QFETCH(QByteArray, line);
        const RecordForm form{.json = json, .diffable = diffable};
        const CallHead head = callHead(form, unblockRecord());
        char buffer[512];
        SafeText text{buffer, sizeof buffer};
        appendCutShortLine(text, form, head, {signal, struck, fate.constData(), 12'345'678'901});
        QCOMPARE(QByteArray(text.data, int(text.size)), withStamp(form, head, line));
        if (json)
            QVERIFY(nlohmann::json::accept(std::string(text.view())));
    }

    // A fixed buffer too small for the line takes what fits and no more.
    void cutShortLineInAFullBuffer()
    {
        const CallHead head = callHead({}, unblockRecord());
        char buffer[40];
        std::memset(buffer, '#', sizeof buffer);
        SafeText text{buffer, 30};
        appendCutShortLine(text, {}, head, {SIGSEGV, true, "", 0});
        QCOMPARE(text.size, std::size_t(30));
        QCOMPARE(QByteArray(buffer + 30, 10), QByteArray(10, '#'));
        QVERIFY(text.view() == std::string(callLine({}, unblockRecord())).substr(0, 30));
    }

    // The summary: slowest in total first with its percentiles, or in the
    // given order with the counts only in the diffable form.
    void summary_data()
    {
        QTest::addColumn<bool>("json");
        QTest::addColumn<bool>("diffable");
        QTest::addColumn<QByteArray>("summary");

        QTest::newRow("text")
            << false << false
            << QByteArray("sscard-spy summary: 7 calls\n"
                          "function                           calls failures  notes  median us"
                          "     p95 us     max us     total us\n"
                          "iReadCard                              3        1      0         30"
                          "         90         90          140\n"
                          "iReadCardBas                           2        0      2         10"
                          "         30         30           40\n"
                          "ICC_Reader_GetStatus                   2        2      0          0"
                          "          0          0            0\n");
        QTest::newRow("text diffable")
            << false << true
            << QByteArray("sscard-spy summary: 7 calls\n"
                          "function                           calls failures  notes\n"
                          "iReadCardBas                           2        0      2\n"
                          "iReadCard                              3        1      0\n"
                          "ICC_Reader_GetStatus                   2        2      0\n");
        QTest::newRow("json")
            << true << false
            << QByteArray(R"({"summary":[)"
                          R"({"function":"iReadCard","calls":3,"failures":1,"notes":0,)"
                          R"("medianMicroseconds":30,"p95Microseconds":90,"maxMicroseconds":90,)"
                          R"("totalMicroseconds":140},)"
                          R"({"function":"iReadCardBas","calls":2,"failures":0,"notes":2,)"
                          R"("medianMicroseconds":10,"p95Microseconds":30,"maxMicroseconds":30,)"
                          R"("totalMicroseconds":40},)"
                          R"({"function":"ICC_Reader_GetStatus","calls":2,"failures":2,"notes":0,)"
                          R"("medianMicroseconds":0,"p95Microseconds":0,"maxMicroseconds":0,)"
                          R"("totalMicroseconds":0}]})"
                          "\n");
        QTest::newRow("json diffable")
            << true << true
            << QByteArray(
                   R"({"summary":[)"
                   R"({"function":"iReadCardBas","calls":2,"failures":0,"notes":2},)"
                   R"({"function":"iReadCard","calls":3,"failures":1,"notes":0},)"
                   R"({"function":"ICC_Reader_GetStatus","calls":2,"failures":2,"notes":0}]})"
                   "\n");
    }

    void summary()
    {
        QFETCH(bool, json);
        QFETCH(bool, diffable);
        QFETCH(QByteArray, summary);
        std::array<long long, 2> bas{30, 10};
        std::array<long long, 3> card{90, 30, 20};
        std::array<SummaryRow, 3> rows{SummaryRow{"iReadCardBas", 2, 0, 2, 40, bas},
                                       SummaryRow{"iReadCard", 3, 1, 0, 140, card},
                                       SummaryRow{"ICC_Reader_GetStatus", 2, 2, 0, 0, {}}};
        char buffer[2048];
        SafeText text{buffer, sizeof buffer};
        appendSummary(text, {.json = json, .diffable = diffable}, rows);
        QCOMPARE(QByteArray(text.data, int(text.size)), summary);
        if (json)
            QVERIFY(nlohmann::json::accept(std::string(text.view())));

        text.size = 0;
        appendSummary(text, {.json = json}, std::span<SummaryRow>());
        QCOMPARE(text.size, std::size_t(0));
        appendSummaryUnavailable(text, {.json = json});
        QCOMPARE(QByteArray(text.data, int(text.size)),
                 json ? QByteArray("{\"summary\":null}\n")
                      : QByteArray("sscard-spy summary: not available, the totals were being "
                                   "counted\n"));
    }

    // The tool's own lines: the text escaped as in a call's, uncut.
    void toolLines()
    {
        const auto time = std::chrono::system_clock::from_time_t(1'800'000'000);
        const std::string text = "forwarding to \"/x\"\n" + std::string(300, 'a');
        const std::string plain = toolLine({.diffable = true}, time, 7, text);
        QCOMPARE(QByteArray::fromStdString(plain),
                 "sscard-spy: forwarding to \\\"/x\\\"\\x0A" + QByteArray(300, 'a') + "\n");
        const std::string stamped = toolLine({}, time, 7, text);
        QCOMPARE(stamped.substr(0, 28), timeStamp(time) + " [7] ");
        QCOMPARE(stamped.substr(28), plain);
        const nlohmann::json object =
            nlohmann::json::parse(toolLine({.json = true}, time, 7, text));
        QCOMPARE(object.at("spy").get<std::string>(), quotable(text, text.size()));
        QCOMPARE(object.at("thread").get<long>(), 7L);
        QCOMPARE(object.at("time").get<std::string>(), timeStamp(time));
    }
};

QTEST_APPLESS_MAIN(KitTest)
#include "tst_kit.moc"
