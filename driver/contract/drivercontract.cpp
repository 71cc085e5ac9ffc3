#include "drivercontract.h"

namespace sscard::contract {

namespace {

struct Slot
{
    Kind kind;
    std::size_t size;
};

struct ShapeSlots
{
    std::array<Slot, kMaxParameters> slots;
    std::size_t count;
};

constexpr Slot in(Kind kind)
{
    return {kind, 0};
}
constexpr Slot out(Kind kind, std::size_t size)
{
    return {kind, size};
}

constexpr ShapeSlots slotsOf(Shape shape)
{
    const Slot card = in(Kind::Int);
    const Slot text = in(Kind::Text);
    const Slot answer = out(Kind::TextOut, SSCARD_OUT_SIZE);
    const Slot handle = in(Kind::Handle);
    const Slot seat = in(Kind::Seat);
    const Slot info = out(Kind::TextOut, SSCARD_INFO_SIZE);
    switch (shape) {
    case Shape::CardOut:
        return {{card, answer}, 2};
    case Shape::CardTextOut:
        return {{card, text, answer}, 3};
    case Shape::CardTextTextOut:
        return {{card, text, text, answer}, 4};
    case Shape::CardTextTextTextOut:
        return {{card, text, text, text, answer}, 5};
    case Shape::CardCertTextTextOut:
        return {{card, in(Kind::Int), text, text, answer}, 5};
    case Shape::TextOut:
        return {{text, answer}, 2};
    case Shape::TextTextOut:
        return {{text, text, answer}, 3};
    case Shape::ReaderOpen:
        return {{out(Kind::TextInOut, SSCARD_DEVICE_NAME_SIZE)}, 1};
    case Shape::ReaderHandle:
        return {{handle}, 1};
    case Shape::ReaderInfo:
        return {{info}, 1};
    case Shape::ReaderVersion:
        return {{handle, out(Kind::LengthOut, sizeof(int)), info}, 3};
    case Shape::ReaderHandleInfo:
        return {{handle, info}, 2};
    case Shape::ReaderPassword:
        return {{handle, in(Kind::Int), in(Kind::Int), in(Kind::Int),
                 out(Kind::SecretTextOut, SSCARD_INFO_SIZE)},
                5};
    case Shape::ReaderSeat:
        return {{handle, seat}, 2};
    case Shape::ReaderPowerOn:
        return {{handle, seat, out(Kind::BytesOut, SSCARD_ATR_SIZE)}, 3};
    case Shape::ReaderApplication:
        return {{handle, seat, in(Kind::Length), in(Kind::Command),
                 out(Kind::BytesOut, SSCARD_RESPONSE_SIZE)},
                5};
    }
    return {{}, 0};
}

// Builds a row from its shape and its space-separated parameter names.
constexpr Function row(Id id, std::string_view name, Shape shape, Returns returns,
                       std::string_view names)
{
    Function function;
    function.id = id;
    function.name = name;
    function.shape = shape;
    function.returns = returns;
    const ShapeSlots shapeSlots = slotsOf(shape);
    function.parameterCount = shapeSlots.count;
    for (std::size_t i = 0; i < shapeSlots.count; ++i) {
        const std::size_t end = names.find(' ');
        function.parameters[i] = {names.substr(0, end), shapeSlots.slots[i].kind,
                                  shapeSlots.slots[i].size};
        names = end == std::string_view::npos ? std::string_view() : names.substr(end + 1);
    }
    return function;
}

constexpr std::size_t countNames(std::string_view names)
{
    std::size_t count = names.empty() ? 0 : 1;
    for (const char c : names)
        count += c == ' ' ? 1 : 0;
    return count;
}

constexpr std::array<Function, kFunctionCount> kFunctions{{
#define SSCARD_CONTRACT_ROW(fn, shape, returns, parameters)                                        \
    row(Id::fn, #fn, Shape::shape, Returns::returns, parameters),
    SSCARD_CONTRACT_FUNCTIONS(SSCARD_CONTRACT_ROW)
#undef SSCARD_CONTRACT_ROW
}};

// Every row names as many parameters as its shape has, and rows stand in the
// order of their ids, so that function(id) is an index.
#define SSCARD_CONTRACT_CHECK(fn, shape, returns, parameters)                                      \
    static_assert(countNames(parameters) == slotsOf(Shape::shape).count,                           \
                  #fn ": parameter names do not match the shape");                                 \
    static_assert(kFunctions[static_cast<std::size_t>(Id::fn)].name == #fn);
SSCARD_CONTRACT_FUNCTIONS(SSCARD_CONTRACT_CHECK)
#undef SSCARD_CONTRACT_CHECK

} // namespace

const std::array<Function, kFunctionCount> &functions()
{
    return kFunctions;
}

const Function &function(Id id)
{
    return kFunctions[static_cast<std::size_t>(id)];
}

const Function *find(std::string_view name)
{
    for (const Function &function : kFunctions)
        if (function.name == name)
            return &function;
    return nullptr;
}

bool commandDataMayBeShown(std::uint8_t instruction)
{
    switch (instruction) {
    case 0x70: // MANAGE CHANNEL
    case 0x82: // EXTERNAL AUTHENTICATE: a cryptogram, not a key
    case 0x84: // GET CHALLENGE
    case 0x88: // INTERNAL AUTHENTICATE
    case 0xA4: // SELECT
    case 0xB0: // READ BINARY
    case 0xB2: // READ RECORD
    case 0xC0: // GET RESPONSE
    case 0xCA: // GET DATA
    case 0xD6: // UPDATE BINARY
    case 0xDC: // UPDATE RECORD
    case 0xE2: // APPEND RECORD
        return true;
    default:
        return false;
    }
}

} // namespace sscard::contract
