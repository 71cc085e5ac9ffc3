// A stateful sequence of calls through the C interface of libSSCardDriver.so,
// as a caller of the library makes them.  Every output buffer is one of a
// kit::CallFrame, exactly its documented size, followed by a guard zone that
// tells a write past it and an inaccessible page; every text input ends at
// such a page, so that a read past it faults.  Each call answers a status in
// its documented range and a NUL-terminated UTF-8 text inside its buffer.
//
// Input: a flags byte (bit 0: a persisting card image, bit 1: 3DES, bit 2:
// fault rules, bit 3: a card whose answers are long enough to reach the end
// of their buffers), then calls: a function byte (its value modulo the number
// of functions picks the function, in the header's order; from 0xC0 on, the call gets null output
// pointers) followed by its arguments.  Integers are one byte (signed),
// maxLength two; a handle byte 0 is the last handle opened; a text runs to
// the next NUL, "\x01" to "\x03" as in fuzzsupport.h, "\x04" is a null
// pointer, "\x05" a text one byte over the driver's 64 KiB limit and "\x06"
// one exactly at it; a command APDU is a length byte and that many bytes
// (0xFF: length -1, 0xFE: a null pointer).
#include "fencedtext.h"
#include "fuzzsupport.h"
#include "simulator/simulatorenvironment.h"

#include "SSCardDriver.h"
#include "callframe.h"
#include "drivercontract.h"
#include "linkedfunction.h"
#include "parametervisit.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

namespace {

namespace contract = sscard::contract;
namespace kit = sscard::kit;

constexpr std::size_t kTextLimit = 65536; // what the driver accepts

std::string readFile(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    fuzz::require(static_cast<bool>(in), "reading the default card image");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string repeated(const std::string &text, std::size_t count)
{
    std::string result;
    for (std::size_t i = 0; i < count; ++i)
        result += text;
    return result;
}

// The default card with texts of three-byte characters that fill, or overrun,
// every buffer they are answered in: a name item near its maximum, a basic
// information of many copies of it, reader texts and PIN-pad entries that are
// cut inside a character at their buffers' or maxLength's end.
nlohmann::ordered_json longAnswersImage(nlohmann::ordered_json image)
{
    image["files"]["SSSEEF06"]["09"] = {{"value", repeated("名", 1365)}, {"maxLength", 4096}};
    for (int i = 0; i < 6; ++i)
        image["basicInfo"].push_back({{"name", "姓名"}, {"item", "SSSEEF06/09"}});
    image["reader"]["name"] = repeated("读", 50);
    image["reader"]["version"] = "v" + repeated("版", 100);
    image["reader"]["deviceId"] = "d" + repeated("号", 100);
    image["pinPad"] = {"123456", repeated("密", 85), "1" + repeated("码", 84), "654321"};
    return image;
}

// Rules that move the card and fail calls now and then, so that chains meet a
// card taken out and functions a failure in the middle of a sequence.
constexpr char kFaultRules[] = R"([
  { "function": "iReadCard_HSM_Step2", "slot": "none", "after": 1, "count": 1 },
  { "function": "ICC_Reader_PowerOn", "slot": "contactless", "after": 2, "count": 1 },
  { "function": "iDoDebit", "status": -33, "message": "余额不足", "after": 1 },
  { "function": "*", "status": -50, "message": "读卡器故障", "after": 40 }
])";

class Session
{
public:
    Session()
        : defaultImage_(nlohmann::ordered_json::parse(readFile(SSCARD_FUZZ_DEFAULT_CARD)))
        , longAnswersImage_(longAnswersImage(defaultImage_))
        , command_(256)
    {
        fuzz::writeFile(dir_.file("faults.json"), kFaultRules, sizeof kFaultRules - 1);
        setenv(sim::kTraceVariable, dir_.file("trace.log").c_str(), 1);
    }

    // A fresh simulator for every input: the card image's path changes
    // between two copies, which the driver takes for a new card.
    void start(std::uint8_t flags)
    {
        nlohmann::ordered_json document = flags & 8 ? longAnswersImage_ : defaultImage_;
        document["persist"] = (flags & 1) != 0;
        document["algorithm"] = flags & 2 ? "3DES" : "SM4";
        const std::string image = document.dump();
        const std::string path = dir_.file(++runs_ % 2 == 0 ? "card-a.json" : "card-b.json");
        fuzz::writeFile(path, image.data(), image.size());
        setenv(sim::kCardVariable, path.c_str(), 1);
        if (flags & 4)
            setenv(sim::kFaultsVariable, dir_.file("faults.json").c_str(), 1);
        else
            unsetenv(sim::kFaultsVariable);
        fuzz::writeFile(dir_.file("trace.log"), "", 0);
        handle_ = 0;
        answers_ = {{}, "320200D1560000057E19B04C6A2D8F35|31570864X|"};
    }

    void call(fuzz::Input &input);

private:
    int integer(fuzz::Input &input) { return static_cast<std::int8_t>(input.byte()); }
    std::int64_t handle(fuzz::Input &input)
    {
        switch (const std::uint8_t code = input.byte()) {
        case 0:
            return handle_;
        case 0xFF:
            return -1;
        case 0xFE:
            return INT64_MAX;
        default:
            return code;
        }
    }
    const char *text(fuzz::Input &input, std::size_t slot)
    {
        const std::string code = input.text();
        if (code == "\x04")
            return nullptr;
        if (code == "\x05" || code == "\x06")
            return fuzz::place(texts_[slot], std::string(kTextLimit + (code == "\x05"), 'A'));
        std::string value = answers_.expand(code);
        if (value.size() > kTextLimit + 1)
            value.resize(kTextLimit + 1);
        return fuzz::place(texts_[slot], value);
    }
    // A function's arguments taken from the input in parameter order (a
    // number a byte, maxLength two, each text the next slot's), its outputs
    // the frame's buffers; then what its answer must be.
    template <contract::Id I> void callFunction(fuzz::Input &input)
    {
        using kit::Carried;
        kit::CallFrame frame(contract::function(I));
        std::size_t slot = 0;
        std::uint8_t commandCode = 0;
        int maxLength = 0;
        int versionLength = 0;
        std::string deviceName;
        const kit::Arguments<I> arguments = frame.lay<I>([&](auto at) {
            using At = decltype(at);
            using Type = typename At::type;
            constexpr Carried carried = kit::carriedAs(At::kind);
            if constexpr (At::kind == contract::Kind::Handle) {
                return handle(input);
            } else if constexpr (carried == Carried::Value) {
                if (At::parameter().name != "maxLength")
                    return static_cast<Type>(integer(input));
                const std::uint8_t high = input.byte();
                maxLength = static_cast<std::int16_t>(high << 8 | input.byte());
                return static_cast<Type>(maxLength);
            } else if constexpr (carried == Carried::Count) {
                commandCode = input.byte();
                return static_cast<Type>(commandCode == 0xFF   ? -1
                                         : commandCode == 0xFE ? 4
                                                               : commandCode);
            } else if constexpr (carried == Carried::Bytes) {
                return command(input, commandCode);
            } else if constexpr (carried == Carried::Text) {
                return text(input, slot++);
            } else if constexpr (carried == Carried::TextInOut) {
                // The name fills the whole buffer, without a NUL, when it is
                // too long.
                deviceName = input.text();
                return deviceName == "\x04" ? nullptr : deviceName.c_str();
            } else if constexpr (carried == Carried::LengthOut) {
                return nullOutputs_ ? nullptr : &versionLength;
            } else {
                return !nullOutputs_;
            }
        });
        answered(I, std::apply(kit::linked<I>(), arguments), frame, maxLength);
    }

    // A command APDU: none, the buffer's start for a length of -1, or that
    // many bytes from the input at the buffer's end.
    const unsigned char *command(fuzz::Input &input, std::uint8_t code)
    {
        if (code == 0xFE)
            return nullptr;
        if (code == 0xFF)
            return command_.data();
        unsigned char *start = command_.data() + command_.size() - code;
        for (std::uint8_t i = 0; i < code; ++i)
            start[i] = input.byte();
        return start;
    }

    void answered(contract::Id id, int status, const kit::CallFrame &frame, int maxLength);

    fuzz::TempDir dir_;
    nlohmann::ordered_json defaultImage_;
    nlohmann::ordered_json longAnswersImage_;
    fuzz::FencedBuffer command_;
    fuzz::FencedBuffer texts_[3] = {fuzz::FencedBuffer(kTextLimit + 2),
                                    fuzz::FencedBuffer(kTextLimit + 2),
                                    fuzz::FencedBuffer(kTextLimit + 2)};
    unsigned runs_ = 0;
    std::int64_t handle_ = 0;
    bool nullOutputs_ = false;
    fuzz::Answers answers_;
};

void Session::call(fuzz::Input &input)
{
    const std::uint8_t code = input.byte();
    nullOutputs_ = code >= 0xC0;
    const int index = (nullOutputs_ ? code - 0xC0 : code) % int(contract::kFunctionCount);
    kit::visitFunction(static_cast<contract::Id>(index),
                       [&](auto function) { callFunction<decltype(function)::value>(input); });
}

void Session::answered(contract::Id id, int status, const kit::CallFrame &frame, int maxLength)
{
    using contract::Id;
    const contract::Function &function = contract::function(id);
    fuzz::require(frame.bytesPastEnd() == 0, "no write past an output buffer");
    const kit::CallFrame::Output *answer = frame.answer();
    const bool text = answer != nullptr && kit::holdsText(answer->carried);
    // The device name goes in as the caller gave it; it is an answer only
    // once the reader is open.
    if (text && (answer->carried != kit::Carried::TextInOut || function.succeeded(status))) {
        fuzz::require(frame.terminated(), "an output text is NUL-terminated inside its buffer");
        fuzz::require(fuzz::isUtf8(std::string(frame.text())), "an answer is UTF-8");
    }
    if (function.isCardFunction()) {
        fuzz::require(status <= 0, "a card function answers 0 or a failure");
        if (!text)
            return;
        fuzz::require(status == 0 || !frame.text().empty(), "a failure carries a message");
        if (status == 0)
            answers_.previous = std::string(frame.text());
        return;
    }
    switch (id) {
    case Id::ICC_Reader_Open:
        if (status > 0)
            handle_ = status;
        return;
    case Id::ICC_Reader_Libinfo:
    case Id::ICC_Reader_Version:
    case Id::ICC_Reader_GetDevID:
        if (!text)
            return;
        fuzz::require(status != 0 || !frame.text().empty(), "an information text");
        if (id == Id::ICC_Reader_Version && status == 0)
            fuzz::require(frame.versionLength() ==
                              static_cast<std::optional<int>>(int(frame.text().size())),
                          "the version length is the length of the version text");
        return;
    case Id::ICC_Reader_GetPassword:
        if (status == 0 && text)
            fuzz::require(maxLength > 0 && frame.text().size() <= std::size_t(maxLength),
                          "a PIN-pad entry within the maximum length");
        return;
    case Id::ICC_Reader_PowerOn:
        fuzz::require(status <= SSCARD_ATR_SIZE, "a length within the buffer");
        return;
    case Id::ICC_Reader_Application:
        fuzz::require(status <= SSCARD_RESPONSE_SIZE, "a length within the buffer");
        fuzz::require(status <= 0 || status >= 2, "a response holds its status word");
        return;
    default:
        return;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Session session;
    fuzz::Input input(data, size);
    session.start(input.byte());
    while (!input.done())
        session.call(input);
    return 0;
}
