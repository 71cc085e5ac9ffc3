// A stateful sequence of calls through the C interface of libSSCardDriver.so,
// as a caller of the library makes them.  Every output buffer is exactly its
// documented size and ends at an inaccessible page, and every text input ends
// at one too, so that any access past either faults.  Each call answers a
// status in its documented range and a NUL-terminated UTF-8 text inside its
// buffer.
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
        , out_(SSCARD_OUT_SIZE)
        , deviceName_(SSCARD_DEVICE_NAME_SIZE)
        , info_(SSCARD_INFO_SIZE)
        , atr_(SSCARD_ATR_SIZE)
        , response_(SSCARD_RESPONSE_SIZE)
        , versionLength_(sizeof(int))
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
    char *out() { return nullOutputs_ ? nullptr : (out_.clear(), out_.text()); }

    // A card function, its arguments taken from the input in parameter
    // order: each int a byte, each text the next slot's, the output the card
    // buffer.
    template <contract::Id I> void callCard(fuzz::Input &input)
    {
        std::size_t slot = 0;
        const kit::Arguments<I> arguments =
            kit::makeArguments<I>([&](auto at) -> typename decltype(at)::type {
                using At = decltype(at);
                if constexpr (At::kind == contract::Kind::Int) {
                    return integer(input);
                } else if constexpr (At::kind == contract::Kind::Text) {
                    return text(input, slot++);
                } else {
                    static_assert(At::kind == contract::Kind::TextOut);
                    return out();
                }
            });
        card(std::apply(kit::linked<I>(), arguments));
    }
    char *info() { return nullOutputs_ ? nullptr : (info_.clear(), info_.text()); }

    // A card function's answer: 0 or a failure status, and a text.
    void card(int status)
    {
        fuzz::require(status <= 0, "a card function answers 0 or a failure");
        if (nullOutputs_)
            return;
        const std::string text = fuzz::writtenText(out_);
        fuzz::require(status == 0 || !text.empty(), "a failure carries a message");
        fuzz::require(fuzz::isUtf8(text), "an answer is UTF-8");
        if (status == 0)
            answers_.previous = text;
    }
    void infoText(int status)
    {
        if (nullOutputs_)
            return;
        const std::string text = fuzz::writtenText(info_);
        fuzz::require(status != 0 || !text.empty(), "an information text");
        fuzz::require(fuzz::isUtf8(text), "an information text is UTF-8");
    }
    void bytes(int status, std::size_t size)
    {
        fuzz::require(status <= static_cast<int>(size), "a length within the buffer");
    }

    fuzz::TempDir dir_;
    nlohmann::ordered_json defaultImage_;
    nlohmann::ordered_json longAnswersImage_;
    fuzz::FencedBuffer out_;
    fuzz::FencedBuffer deviceName_;
    fuzz::FencedBuffer info_;
    fuzz::FencedBuffer atr_;
    fuzz::FencedBuffer response_;
    fuzz::FencedBuffer versionLength_;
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
    const auto id = static_cast<contract::Id>(index);
    if (contract::function(id).isCardFunction())
        return kit::visitFunction(id, [&](auto function) {
            constexpr contract::Id I = decltype(function)::value;
            if constexpr (contract::function(I).isCardFunction())
                callCard<I>(input);
        });
    // The reader functions, each with what its answer must be.
    switch (id) {
    case contract::Id::ICC_Reader_Open: {
        // The name fills the whole buffer, without a NUL, when it is too long.
        const std::string name = input.text();
        char *buffer = nullptr;
        if (name != "\x04") {
            deviceName_.clear();
            buffer = deviceName_.text();
            std::memcpy(buffer, name.data(), std::min(name.size(), deviceName_.size()));
        }
        const int status = ICC_Reader_Open(buffer);
        if (status > 0) {
            handle_ = status;
            fuzz::require(fuzz::isUtf8(fuzz::writtenText(deviceName_)), "the device name is UTF-8");
        }
        return;
    }
    case contract::Id::ICC_Reader_Close:
        ICC_Reader_Close(handle(input));
        return;
    case contract::Id::ICC_Reader_Libinfo:
        return infoText(ICC_Reader_Libinfo(info()));
    case contract::Id::ICC_Reader_Version: {
        const std::int64_t reader = handle(input);
        int *length = nullOutputs_ ? nullptr : reinterpret_cast<int *>(versionLength_.data());
        const int status = ICC_Reader_Version(reader, length, info());
        infoText(status);
        if (status == 0 && !nullOutputs_)
            fuzz::require(static_cast<std::size_t>(*length) == fuzz::writtenText(info_).size(),
                          "the version length is the length of the version text");
        return;
    }
    case contract::Id::ICC_Reader_GetDevID: {
        const std::int64_t reader = handle(input);
        return infoText(ICC_Reader_GetDevID(reader, info()));
    }
    case contract::Id::ICC_Reader_GetPassword: {
        const std::int64_t reader = handle(input);
        const int promptMode = integer(input);
        const std::uint8_t high = input.byte();
        const int maxLength = static_cast<std::int16_t>(high << 8 | input.byte());
        const int timeout = integer(input);
        char *password = info();
        const int status = ICC_Reader_GetPassword(reader, promptMode, maxLength, timeout, password);
        if (status == 0 && password != nullptr) {
            const std::string entry = fuzz::writtenText(info_);
            fuzz::require(maxLength > 0 && entry.size() <= static_cast<std::size_t>(maxLength),
                          "a PIN-pad entry within the maximum length");
            fuzz::require(fuzz::isUtf8(entry), "a PIN-pad entry is UTF-8");
        }
        return;
    }
    case contract::Id::ICC_Reader_GetStatus: {
        const std::int64_t reader = handle(input);
        ICC_Reader_GetStatus(reader, input.byte());
        return;
    }
    case contract::Id::ICC_Reader_PowerOn: {
        const std::int64_t reader = handle(input);
        const std::uint8_t seat = input.byte();
        atr_.clear();
        return bytes(ICC_Reader_PowerOn(reader, seat, nullOutputs_ ? nullptr : atr_.data()),
                     atr_.size());
    }
    case contract::Id::ICC_Reader_PowerOff: {
        const std::int64_t reader = handle(input);
        ICC_Reader_PowerOff(reader, input.byte());
        return;
    }
    case contract::Id::ICC_Reader_Application: {
        const std::int64_t reader = handle(input);
        const std::uint8_t seat = input.byte();
        const std::uint8_t length = input.byte();
        std::int64_t commandLength = length;
        const unsigned char *command = nullptr;
        if (length == 0xFF) {
            commandLength = -1;
            command = command_.data();
        } else if (length != 0xFE) {
            unsigned char *start = command_.data() + command_.size() - length;
            for (std::uint8_t i = 0; i < length; ++i)
                start[i] = input.byte();
            command = start;
        } else {
            commandLength = 4;
        }
        response_.clear();
        const int status = ICC_Reader_Application(reader, seat, commandLength, command,
                                                  nullOutputs_ ? nullptr : response_.data());
        bytes(status, response_.size());
        fuzz::require(status <= 0 || status >= 2, "a response holds its status word");
        return;
    }
    default: // a card function, called above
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
