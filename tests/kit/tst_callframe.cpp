// The call frame: the buffers of one call laid out per parameter kind, the
// answer read, checked and copied back; and the same call carried to a host
// process and back by the spy's wire codec.
#include "callcodec.h"
#include "callframe.h"
#include "fencedbuffer.h"
#include "hostchannel.h"
#include "parametervisit.h"

#include <QtTest>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace sscard::kit;
using sscard::contract::Function;
using sscard::contract::Id;
using sscard::contract::Kind;
namespace wire = sscard::spy::wire;

namespace {

const unsigned char kCommand[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};

// What a caller passes for each input of any function.
template <typename At> auto inputFor(At)
{
    using Type = typename At::type;
    if constexpr (At::kind == Kind::Text)
        return "SSSEEF06|08|$";
    else if constexpr (At::kind == Kind::Command)
        return static_cast<const unsigned char *>(kCommand);
    else if constexpr (At::kind == Kind::Length)
        return std::int64_t(sizeof kCommand);
    else if constexpr (At::kind == Kind::TextInOut)
        return "AUTO";
    else if constexpr (At::kind == Kind::LengthOut)
        return static_cast<int *>(nullptr);
    else
        return static_cast<Type>(At::index + 2);
}

QByteArray bytesOf(std::string_view view)
{
    return QByteArray(view.data(), static_cast<int>(view.size()));
}

QStringList listOf(const std::vector<std::string> &notes)
{
    QStringList list;
    for (const std::string &note : notes)
        list << QString::fromStdString(note);
    return list;
}

// visit(ParameterAt, argument) for each of a call's arguments.
template <Id I, typename Visit> void visitHanded(Visit visit, const Arguments<I> &arguments)
{
    std::apply([&](auto... each) { visitArguments<I>(visit, each...); }, arguments);
}

// The answer buffer the driver was handed, as the driver sees it.
unsigned char *answerBuffer(const CallFrame &frame)
{
    return frame.answer() != nullptr ? frame.answer()->buffer.data() : nullptr;
}

// How a reply from the host is spoilt: what a host whose memory the driver
// ruined might send.
enum class Garble {
    None,
    Empty,
    StatusOnly,
    CutShort,
    ExtraByte,
    TextBeyondBuffer,
    GuardBeyondZone,
    CountBeyondReply,
    NegativeCount,
    NegativeDuration,
    LengthNotWhole,
};

// A reply for frame, each buffer as the driver could have left it ("V1"
// and its length), spoilt as garble says.
std::vector<unsigned char> replyFor(const CallFrame &frame, Garble garble)
{
    wire::Writer writer;
    writer.number<std::int32_t>(0);
    writer.number<std::int64_t>(garble == Garble::NegativeDuration ? -1 : 250);
    bool spoilt = false;
    for (const CallFrame::Output &output : frame.outputs()) {
        const std::size_t size = output.buffer.size();
        if (output.carried == Carried::LengthOut) {
            const std::int32_t length = 2;
            writer.bytes(&length, garble == Garble::LengthNotWhole ? 2 : sizeof length);
        } else if (!spoilt && garble == Garble::TextBeyondBuffer) {
            const std::string beyond(size + 1, 'x');
            writer.bytes(beyond.data(), beyond.size());
            spoilt = true;
        } else if (!spoilt && garble == Garble::CountBeyondReply) {
            writer.number<std::uint32_t>(std::uint32_t(size));
            spoilt = true;
            break; // the bytes it counts never come
        } else if (!spoilt && garble == Garble::NegativeCount) {
            writer.number<std::int32_t>(-1);
            writer.text("V1");
            spoilt = true;
        } else {
            writer.text("V1");
        }
        const std::string guard(garble == Garble::GuardBeyondZone ? kGuardSize + 1 : 0, '#');
        writer.bytes(guard.data(), guard.size());
    }
    const std::vector<unsigned char> &frameBytes = writer.frame();
    std::vector<unsigned char> payload(frameBytes.begin() + 4, frameBytes.end());
    if (garble == Garble::Empty)
        payload.clear();
    else if (garble == Garble::StatusOnly)
        payload.resize(sizeof(std::int32_t));
    else if (garble == Garble::CutShort)
        payload.pop_back();
    else if (garble == Garble::ExtraByte)
        payload.push_back(0);
    return payload;
}

// Every byte of each of frame's buffers and the guard zone after it.
QList<QByteArray> buffersOf(const CallFrame &frame)
{
    QList<QByteArray> buffers;
    for (const CallFrame::Output &output : frame.outputs())
        buffers << QByteArray(reinterpret_cast<const char *>(output.buffer.data()),
                              int(output.buffer.size() + kGuardSize));
    return buffers;
}

} // namespace

Q_DECLARE_METATYPE(Garble)

class CallFrameTest : public QObject
{
    Q_OBJECT

private slots:
    // Every output of every function is handed a zero-filled fenced buffer
    // of its documented size, with the guard zone and then the fence; every
    // input goes to the driver as the caller gave it.
    void everyOutputLaidOut()
    {
        for (const Function &function : sscard::contract::functions()) {
            const char *name = function.name.data();
            visitFunction(function.id, [&](auto tag) {
                constexpr Id I = decltype(tag)::value;
                CallFrame frame(function);
                int startLength = 41;
                const Arguments<I> handed = frame.lay<I>([&](auto at) {
                    using At = decltype(at);
                    if constexpr (At::kind == Kind::LengthOut)
                        return &startLength;
                    else if constexpr (At::parameter().isInput())
                        return inputFor(at);
                    else
                        return true;
                });
                std::size_t framed = 0;
                visitHanded<I>(
                    [&](auto at, auto argument) {
                        using At = decltype(at);
                        if constexpr (isFramed(carriedAs(At::kind))) {
                            QVERIFY2(framed < frame.outputs().size(), name);
                            const CallFrame::Output &output = frame.outputs()[framed++];
                            const std::size_t size = At::parameter().size;
                            QVERIFY2(output.parameter == At::index, name);
                            QVERIFY2(output.buffer.size() == size, name);
                            QVERIFY2(static_cast<void *>(argument) == output.buffer.data(), name);
                            QVERIFY2(output.buffer.bytesPastEnd() == 0, name);
                            QVERIFY2(output.buffer.fenced() != nullptr, name);
                            QVERIFY2(output.buffer.fenced()->fenceStart() ==
                                         reinterpret_cast<std::uintptr_t>(output.buffer.data() +
                                                                          size + kGuardSize),
                                     name);
                            QByteArray expected(int(size), '\0');
                            if constexpr (At::kind == Kind::TextInOut)
                                expected.replace(0, 4, "AUTO");
                            if constexpr (At::kind == Kind::LengthOut)
                                std::memcpy(expected.data(), &startLength, sizeof startLength);
                            QVERIFY2(QByteArray(output.buffer.text(), int(size)) == expected, name);
                        } else {
                            QVERIFY2(argument == static_cast<decltype(argument)>(inputFor(at)),
                                     name);
                        }
                    },
                    handed);
                QVERIFY2(framed == frame.outputs().size(), name);
                QVERIFY2((frame.answer() != nullptr) == (function.answerBuffer() != nullptr), name);
            });
        }
    }

    // An output the caller passes as null reaches the driver as null: the
    // frame holds no buffer for it, and nothing is read or copied back.
    void nullOutputsStayNull()
    {
        for (const Function &function : sscard::contract::functions()) {
            const char *name = function.name.data();
            visitFunction(function.id, [&](auto tag) {
                constexpr Id I = decltype(tag)::value;
                CallFrame frame(function);
                const Arguments<I> handed = frame.lay<I>([&](auto at) {
                    using At = decltype(at);
                    if constexpr (isFramed(carriedAs(At::kind)))
                        return typename At::type(nullptr);
                    else
                        return inputFor(at);
                });
                visitHanded<I>(
                    [&](auto at, auto argument) {
                        if constexpr (isFramed(carriedAs(decltype(at)::kind)))
                            QVERIFY2(argument == nullptr, name);
                    },
                    handed);
                QVERIFY2(frame.outputs().empty(), name);
                QVERIFY2(frame.answer() == nullptr, name);
                QVERIFY2(frame.faults(-1).empty(), name);
                QVERIFY2(!frame.copyBackMessage("message"), name);
                frame.copyBack();
            });
        }
    }

    // A call through the frame with what a stand-in driver wrote into its
    // answer buffer: the answer as text or bytes, its faults, and what the
    // caller's own buffer (exactly its documented size, fenced) gets back.
    void answerReadAndCopiedBack_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QByteArray>("written"); // from the buffer's start, past it too
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("answer"); // text or bytes
        QTest::addColumn<bool>("terminated");
        QTest::addColumn<QStringList>("faults");
        QTest::addColumn<QByteArray>("callerGets"); // the caller's buffer's first bytes

        const int out = SSCARD_OUT_SIZE;
        QTest::newRow("a text") << "iReadCardBas" << QByteArray("a|b|") << 0 << QByteArray("a|b|")
                                << true << QStringList() << QByteArray("a|b|\0", 5);
        QTest::newRow("a text up to the last byte")
            << "iReadCardBas" << QByteArray(out - 1, 'x') << 0 << QByteArray(out - 1, 'x') << true
            << QStringList() << QByteArray(out - 1, 'x') + '\0';
        QTest::newRow("a text without its terminator is cut and terminated")
            << "iReadCardBas" << QByteArray(out, 'x') << 0 << QByteArray(out, 'x') << false
            << QStringList{"no terminating zero within the 16384-byte buffer"}
            << QByteArray(out - 1, 'x') + '\0';
        QTest::newRow("a text past its buffer")
            << "iReadCardBas" << QByteArray(out + 300, 'x') << 0 << QByteArray(out, 'x') << false
            << QStringList{"wrote 300 bytes past the 16384-byte buffer",
                           "no terminating zero within the 16384-byte buffer"}
            << QByteArray(out - 1, 'x') + '\0';
        QTest::newRow("a failure without a message")
            << "iDoDebit" << QByteArray() << -5 << QByteArray() << true
            << QStringList{"failure with an empty message"} << QByteArray(1, '\0');
        QTest::newRow("bytes") << "ICC_Reader_PowerOn" << QByteArray("\x3B\x00\x11", 3) << 3
                               << QByteArray("\x3B\x00\x11", 3) << true << QStringList()
                               << QByteArray("\x3B\x00\x11\x00", 4);
        QTest::newRow("bytes beyond the length returned")
            << "ICC_Reader_PowerOn" << QByteArray("\x3B\x00\x11", 3) << 2
            << QByteArray("\x3B\x00", 2) << true << QStringList{"length 2, but 3 bytes written"}
            << QByteArray("\x3B\x00\x11", 3);
        QTest::newRow("bytes of a failure")
            << "ICC_Reader_Application" << QByteArray("\x6A", 1) << -25 << QByteArray() << true
            << QStringList() << QByteArray("\x6A", 1);
        QTest::newRow("bytes past their buffer")
            << "ICC_Reader_PowerOn" << QByteArray(SSCARD_ATR_SIZE + 2, '\x01') << SSCARD_ATR_SIZE
            << QByteArray(SSCARD_ATR_SIZE, '\x01') << true
            << QStringList{"wrote 2 bytes past the 2048-byte buffer"}
            << QByteArray(SSCARD_ATR_SIZE, '\x01');
    }

    void answerReadAndCopiedBack()
    {
        QFETCH(QString, function);
        QFETCH(QByteArray, written);
        QFETCH(int, status);
        QFETCH(QByteArray, answer);
        QFETCH(bool, terminated);
        QFETCH(QStringList, faults);
        QFETCH(QByteArray, callerGets);

        const Function *row = sscard::contract::find(function.toStdString());
        QVERIFY(row != nullptr);
        const std::size_t size = row->answerBuffer()->size;
        // The caller's buffer faults on a copy past its size.
        const FencedBuffer caller(size);
        std::memset(caller.data(), '#', size);
        visitFunction(row->id, [&](auto tag) {
            constexpr Id I = decltype(tag)::value;
            CallFrame frame(*row);
            frame.lay<I>([&](auto at) {
                using At = decltype(at);
                if constexpr (At::parameter().isBuffer())
                    return reinterpret_cast<typename At::type>(caller.data());
                else
                    return inputFor(at);
            });
            std::memcpy(answerBuffer(frame), written.constData(), std::size_t(written.size()));

            const bool text = holdsText(frame.answer()->carried);
            QCOMPARE(bytesOf(text ? frame.text() : frame.bytes(status)), answer);
            QCOMPARE(frame.terminated(), terminated);
            QCOMPARE(listOf(frame.faults(status)), faults);
            frame.copyBack();
        });
        QCOMPARE(QByteArray(caller.text(), callerGets.size()), callerGets);
    }

    // The length output starts from the caller's value and comes back with
    // the driver's, checked against the text beside it.
    void versionLengthCarried_data()
    {
        QTest::addColumn<int>("stored");
        QTest::addColumn<QStringList>("faults");
        QTest::newRow("the text's length") << 4 << QStringList();
        QTest::newRow("another length")
            << 3 << QStringList{"versionLength 3, but the text has 4 bytes"};
    }

    void versionLengthCarried()
    {
        QFETCH(int, stored);
        QFETCH(QStringList, faults);
        int callerLength = 77;
        char callerText[SSCARD_INFO_SIZE];
        std::memset(callerText, '#', sizeof callerText);
        CallFrame frame(sscard::contract::function(Id::ICC_Reader_Version));
        const auto [handle, length, text] =
            frame.layCaller<Id::ICC_Reader_Version>(std::int64_t(1), &callerLength, callerText);
        QCOMPARE(handle, std::int64_t(1));
        QVERIFY(length != &callerLength && text != callerText);
        QCOMPARE(*length, 77);
        *length = stored;
        std::strcpy(text, "V1.0");
        QCOMPARE(frame.versionLength(), std::optional<int>(stored));
        QCOMPARE(listOf(frame.faults(0)), faults);
        frame.copyBack();
        QCOMPARE(callerLength, stored);
        QCOMPARE(QByteArray(callerText), QByteArray("V1.0"));
    }

    // A text read and written in place starts as the caller's, even one that
    // fills its buffer without a terminator, and goes back cut and
    // terminated.
    void textInOutStartsAsTheCallers()
    {
        char device[SSCARD_DEVICE_NAME_SIZE];
        std::memset(device, 'n', sizeof device);
        CallFrame frame(sscard::contract::function(Id::ICC_Reader_Open));
        const auto [handed] = frame.layCaller<Id::ICC_Reader_Open>(static_cast<char *>(device));
        QCOMPARE(QByteArray(handed, sizeof device), QByteArray(sizeof device, 'n'));
        QVERIFY(!frame.terminated());
        std::strcpy(handed, "USB1");
        frame.copyBack();
        QCOMPARE(QByteArray(device), QByteArray("USB1"));
    }

    // A message of the tool's own goes into the caller's text buffer within
    // its size, cut at a character, terminated; a byte buffer takes none.
    void messageOfTheToolsOwn()
    {
        char info[SSCARD_INFO_SIZE];
        std::memset(info, '#', sizeof info);
        CallFrame frame(sscard::contract::function(Id::ICC_Reader_Libinfo));
        frame.layCaller<Id::ICC_Reader_Libinfo>(static_cast<char *>(info));
        std::string message;
        for (int i = 0; i < 100; ++i)
            message += "库";
        QVERIFY(frame.copyBackMessage(message));
        // 85 three-byte characters fit in 255 bytes.
        QCOMPARE(std::strlen(info), std::size_t(255));
        QCOMPARE(std::string(info), message.substr(0, 255));

        unsigned char atr[SSCARD_ATR_SIZE];
        CallFrame bytes(sscard::contract::function(Id::ICC_Reader_PowerOn));
        bytes.layCaller<Id::ICC_Reader_PowerOn>(std::int64_t(1), std::uint8_t(1),
                                                static_cast<unsigned char *>(atr));
        QVERIFY(!bytes.copyBackMessage(message));
    }

    // A lease's pages serve the thread's next lease of the size, filled
    // afresh; two leases at once are two; a lease that ends on another
    // thread than its own is given to that thread's pool, which frees it when
    // the thread ends.
    void poolKeepsPagesForTheNextCall()
    {
        unsigned char *first = nullptr;
        {
            const PooledBuffer buffer(100);
            first = buffer.data();
            std::memset(buffer.data(), 'B', 100 + 10);
        }
        PooledBuffer again(100);
        QCOMPARE(again.data(), first);
        QCOMPARE(again.bytesPastEnd(), std::size_t(0));
        QCOMPARE(QByteArray(again.text(), 100), QByteArray(100, '\0'));
        const PooledBuffer other(100);
        QVERIFY(other.data() != again.data());
        const PooledBuffer otherSize(200);
        QVERIFY(otherSize.data() != first);

        PooledBuffer moved = std::move(again);
        QCOMPARE(moved.data(), first);
        QVERIFY(again.data() == nullptr);
        std::thread([&] {
            const PooledBuffer ended = std::move(moved);
            QCOMPARE(ended.data(), first);
        }).join();
    }

    // The guard zone is filled again for the next lease unless the last look
    // at it found it untouched: a write past the end that was seen, or never
    // looked for, does not carry over into the next call; the buffer itself
    // is zero-filled for every lease.
    void poolRefillsWhatTheDriverWrote_data()
    {
        QTest::addColumn<int>("pastEnd");
        QTest::addColumn<bool>("lookedAfterTheWrite");
        QTest::newRow("untouched, looked at") << 0 << true;
        QTest::newRow("overrun, looked at") << 10 << true;
        QTest::newRow("overrun, never looked at") << 10 << false;
        QTest::newRow("whole zone, looked at") << int(kGuardSize) << true;
    }

    void poolRefillsWhatTheDriverWrote()
    {
        QFETCH(int, pastEnd);
        QFETCH(bool, lookedAfterTheWrite);
        constexpr std::size_t kSize = 300;
        unsigned char *first = nullptr;
        {
            const PooledBuffer buffer(kSize);
            first = buffer.data();
            std::memset(buffer.data(), 'B', kSize + static_cast<std::size_t>(pastEnd));
            if (lookedAfterTheWrite)
                QCOMPARE(buffer.bytesPastEnd(), std::size_t(pastEnd));
        }
        const PooledBuffer again(kSize);
        QCOMPARE(again.data(), first);
        QCOMPARE(QByteArray(again.text(), kSize), QByteArray(kSize, '\0'));
        QCOMPARE(QByteArray(again.text() + kSize, kGuardSize),
                 QByteArray(kGuardSize, static_cast<char>(kGuardByte)));
        QCOMPARE(again.bytesPastEnd(), std::size_t(0));
    }

    // The spy's frame laid out from the caller's arguments, the request
    // decoded into the host's frame, the driver's answer there carried back:
    // the host's driver meets what the caller passed, and the spy's frame
    // ends as if the driver had written into it.
    void wireCarriesTheCall_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<bool>("outputs");
        QTest::addColumn<QByteArray>("written");
        QTest::addColumn<int>("status");
        QTest::newRow("texts in, a text out") << "iReadCard" << true << QByteArray("a|b|") << 0;
        QTest::newRow("null output") << "iReadCard" << false << QByteArray() << -1;
        QTest::newRow("a text past its buffer")
            << "iReadCardBas" << true << QByteArray(SSCARD_OUT_SIZE + 9, 'x') << 0;
        QTest::newRow("a command, a response")
            << "ICC_Reader_Application" << true << QByteArray("\x90\x00", 2) << 2;
        QTest::newRow("bytes with a zero inside")
            << "ICC_Reader_PowerOn" << true << QByteArray("\x3B\x00\x11", 3) << 3;
        QTest::newRow("a length beside a text")
            << "ICC_Reader_Version" << true << QByteArray("V1.0") << 0;
        QTest::newRow("a text in and out, shorter")
            << "ICC_Reader_Open" << true << QByteArray("USB") << 5;
    }

    void wireCarriesTheCall()
    {
        QFETCH(QString, function);
        QFETCH(bool, outputs);
        QFETCH(QByteArray, written);
        QFETCH(int, status);
        const Function *row = sscard::contract::find(function.toStdString());
        QVERIFY(row != nullptr);
        visitFunction(row->id, [&](auto tag) {
            constexpr Id I = decltype(tag)::value;
            char callerText[SSCARD_OUT_SIZE] = "AUTO";
            unsigned char callerBytes[SSCARD_RESPONSE_SIZE] = {};
            int callerLength = 9;
            const Arguments<I> caller =
                makeArguments<I>([&](auto at) -> typename decltype(at)::type {
                    using At = decltype(at);
                    if constexpr (At::kind == Kind::LengthOut)
                        return outputs ? &callerLength : nullptr;
                    else if constexpr (At::kind == Kind::BytesOut)
                        return outputs ? callerBytes : nullptr;
                    else if constexpr (At::parameter().isBuffer())
                        return outputs ? callerText : nullptr;
                    else
                        return inputFor(at);
                });

            CallFrame spyFrame(*row);
            std::apply([&](auto... arguments) { spyFrame.layCaller<I>(arguments...); }, caller);
            wire::Request request = std::apply(
                [](auto... arguments) { return wire::Request::of<I>(arguments...); }, caller);
            std::vector<unsigned char> sent = request.writer.frame();
            wire::Reader received(std::vector<unsigned char>(sent.begin() + 4, sent.end()));
            QCOMPARE(received.number<std::uint16_t>(), std::uint16_t(I));

            CallFrame hostFrame(*row);
            wire::RequestDecoder decoder(received);
            const Arguments<I> handed = hostFrame.lay<I>(decoder);
            QVERIFY(!received.failed());
            visitHanded<I>(
                [&](auto at, auto argument) {
                    using At = decltype(at);
                    const auto given = std::get<At::index>(caller);
                    if constexpr (At::kind == Kind::Text)
                        QCOMPARE(QByteArray(argument), QByteArray(given));
                    else if constexpr (At::kind == Kind::Command)
                        QCOMPARE(
                            QByteArray(reinterpret_cast<const char *>(argument), sizeof kCommand),
                            QByteArray(reinterpret_cast<const char *>(given), sizeof kCommand));
                    else if constexpr (!isFramed(carriedAs(At::kind)))
                        QCOMPARE(argument, given);
                    else
                        QCOMPARE(argument == nullptr, given == nullptr);
                },
                handed);
            QCOMPARE(hostFrame.outputs().size(), spyFrame.outputs().size());
            QCOMPARE(hostFrame.versionLength(), outputs && I == Id::ICC_Reader_Version
                                                    ? std::optional<int>(callerLength)
                                                    : std::nullopt);
            if (I == Id::ICC_Reader_Open)
                QCOMPARE(bytesOf(hostFrame.text()), QByteArray("AUTO"));

            // The host's driver answers.
            if (unsigned char *buffer = answerBuffer(hostFrame)) {
                std::memset(buffer, 0, hostFrame.answer()->buffer.size());
                std::memcpy(buffer, written.constData(), std::size_t(written.size()));
            }
            for (CallFrame::Output &output : hostFrame.outputs())
                if (output.carried == Carried::LengthOut)
                    std::memcpy(output.buffer.data(), &status, sizeof status);
            wire::Writer reply = wire::encodeReply(status, 1234, hostFrame);
            const std::vector<unsigned char> &replied = reply.frame();
            wire::Reply answer(
                wire::Reader(std::vector<unsigned char>(replied.begin() + 4, replied.end())));
            QCOMPARE(answer.status, status);
            QCOMPARE(answer.reader.failed(), false);
            QCOMPARE(answer.readAnswer(spyFrame), std::optional<std::int64_t>(1234));
            QVERIFY(!answer.reader.failed());

            for (std::size_t i = 0; i < spyFrame.outputs().size(); ++i) {
                const PooledBuffer &spy = spyFrame.outputs()[i].buffer;
                const PooledBuffer &host = hostFrame.outputs()[i].buffer;
                QCOMPARE(QByteArray(spy.text(), int(spy.size() + kGuardSize)),
                         QByteArray(host.text(), int(host.size() + kGuardSize)));
            }
            QCOMPARE(listOf(spyFrame.faults(status)), listOf(hostFrame.faults(status)));
        });
    }

    void garbledReplyRefused_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<Garble>("garble");
        QTest::addColumn<bool>("readable");
        for (const char *function : {"iReadCardBas", "ICC_Reader_Version"}) {
            const auto row = [function](const char *name) -> QTestData & {
                return QTest::newRow(qPrintable(QString("%1: %2").arg(function, name)))
                       << QString(function);
            };
            row("whole") << Garble::None << true;
            row("empty") << Garble::Empty << false;
            row("a status alone") << Garble::StatusOnly << false;
            row("cut short by a byte") << Garble::CutShort << false;
            row("a byte left over") << Garble::ExtraByte << false;
            row("a text longer than its buffer") << Garble::TextBeyondBuffer << false;
            row("a guard zone longer than the frame's") << Garble::GuardBeyondZone << false;
            row("a count beyond the reply's end") << Garble::CountBeyondReply << false;
            row("a negative count") << Garble::NegativeCount << false;
            row("a negative duration") << Garble::NegativeDuration << false;
        }
        QTest::newRow("ICC_Reader_Version: a length not whole")
            << "ICC_Reader_Version" << Garble::LengthNotWhole << false;
    }

    // A reply that is not one the host lays out for the frame is no answer
    // at all, and leaves every buffer of the frame as it was; the whole
    // reply beside them shows that only the spoilt part is refused.
    void garbledReplyRefused()
    {
        QFETCH(QString, function);
        QFETCH(Garble, garble);
        QFETCH(bool, readable);
        char callerText[SSCARD_INFO_SIZE] = "caller's";
        int callerLength = 77;
        CallFrame frame(*sscard::contract::find(function.toStdString()));
        if (function == "iReadCardBas")
            frame.layCaller<Id::iReadCardBas>(3, callerText);
        else
            frame.layCaller<Id::ICC_Reader_Version>(std::int64_t(1), &callerLength, callerText);
        const QList<QByteArray> before = buffersOf(frame);

        wire::Reply reply{wire::Reader(replyFor(frame, garble))};
        const std::optional<std::int64_t> microseconds = reply.readAnswer(frame);
        QCOMPARE(microseconds.has_value(), readable);
        if (readable) {
            QCOMPARE(*microseconds, std::int64_t(250));
            QCOMPARE(bytesOf(frame.text()), QByteArray("V1"));
            QVERIFY(frame.terminated());
        } else {
            QCOMPARE(buffersOf(frame), before);
        }
    }

    // The channel's memory keeps its size whoever holds it: the host's
    // driver can neither shrink it under the spy's mapping nor grow it.
    void channelMemorySealed()
    {
        const int memory = wire::HostChannel::createMemory();
        QVERIFY(memory >= 0);
        struct stat status
        {
        };
        QCOMPARE(::fstat(memory, &status), 0);
        QVERIFY(status.st_size > 0);
        QCOMPARE(::ftruncate(memory, status.st_size / 2), -1);
        QCOMPARE(errno, EPERM);
        QCOMPARE(::ftruncate(memory, status.st_size * 2), -1);
        QCOMPARE(errno, EPERM);
        // Nor can it unseal or reseal it.
        QCOMPARE(::fcntl(memory, F_ADD_SEALS, F_SEAL_WRITE), -1);
        ::close(memory);
    }

    // The greeting says whether the target loaded, why not, and what it
    // lacks; one cut short or with bytes left over is no greeting.
    void greetingCarried()
    {
        wire::Greeting greeting;
        greeting.loaded = true;
        greeting.failure = "no such file";
        greeting.missing[std::size_t(Id::iDoDebit)] = true;
        wire::Writer writer = wire::encodeGreeting(greeting);
        const std::vector<unsigned char> &sent = writer.frame();
        const std::vector<unsigned char> payload(sent.begin() + 4, sent.end());

        wire::Reader reader{std::vector<unsigned char>(payload)};
        wire::Greeting received;
        QVERIFY(wire::decodeGreeting(reader, received));
        QVERIFY(received.loaded);
        QCOMPARE(received.failure, greeting.failure);
        QCOMPARE(received.missing, greeting.missing);

        wire::Reader cut{std::vector<unsigned char>(payload.begin(), payload.end() - 1)};
        QVERIFY(!wire::decodeGreeting(cut, received));
        std::vector<unsigned char> longer = payload;
        longer.push_back(0);
        wire::Reader extra{std::move(longer)};
        QVERIFY(!wire::decodeGreeting(extra, received));
    }
};

QTEST_MAIN(CallFrameTest)
#include "tst_callframe.moc"
