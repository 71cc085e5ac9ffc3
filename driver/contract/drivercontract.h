// What every libSSCardDriver.so promises, as data: for each of its
// functions its name, its parameter shape, what its return value means,
// which parameter it writes its answer into and how large that buffer is,
// and which inputs and outputs are secret.  The call spy, the checker and
// the simulator's trace all read this one table.
#pragma once

#include "SSCardDriver.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sscard::contract {

// The parameter lists, grouped as the header groups its functions (the card
// functions named by their parameters, an HSM step by the text it passes on,
// HsmDataStep with the data to write, the reader's by their use): each
// shape's parameters as P(type, name) items named a0 to a4, for code that
// defines or forwards every function once per shape:
//   int fn(SSCARD_CONTRACT_PARAMETERS(shape, SSCARD_CONTRACT_DECLARE))
//   { return handle(SSCARD_CONTRACT_PARAMETERS(shape, SSCARD_CONTRACT_PASS)); }
// (SSCARD_CONTRACT_ENTRY_POINTS below writes that for every function).
// clang-format off
#define SSCARD_CONTRACT_SHAPES(X)                                                                   \
    X(CardOut) X(CardTextOut) X(CardTextTextOut) X(CardTextTextTextOut) X(CardCertTextTextOut)     \
    X(HsmStep) X(HsmDataStep)                                                                      \
    X(ReaderOpen) X(ReaderHandle) X(ReaderInfo) X(ReaderVersion) X(ReaderHandleInfo)               \
    X(ReaderPassword) X(ReaderSeat) X(ReaderPowerOn) X(ReaderApplication)
#define SSCARD_CONTRACT_PARAMETERS(shape, P) SSCARD_CONTRACT_PARAMETERS_##shape(P)
#define SSCARD_CONTRACT_DECLARE(type, name) type name
#define SSCARD_CONTRACT_PASS(type, name) name
#define SSCARD_CONTRACT_PARAMETERS_CardOut(P) P(int, a0), P(char *, a1)
#define SSCARD_CONTRACT_PARAMETERS_CardTextOut(P) P(int, a0), P(const char *, a1), P(char *, a2)
#define SSCARD_CONTRACT_PARAMETERS_CardTextTextOut(P) P(int, a0), P(const char *, a1), P(const char *, a2), P(char *, a3)
#define SSCARD_CONTRACT_PARAMETERS_CardTextTextTextOut(P) P(int, a0), P(const char *, a1), P(const char *, a2), P(const char *, a3), P(char *, a4)
#define SSCARD_CONTRACT_PARAMETERS_CardCertTextTextOut(P) P(int, a0), P(int, a1), P(const char *, a2), P(const char *, a3), P(char *, a4)
#define SSCARD_CONTRACT_PARAMETERS_HsmStep(P) P(const char *, a0), P(char *, a1)
#define SSCARD_CONTRACT_PARAMETERS_HsmDataStep(P) P(const char *, a0), P(const char *, a1), P(char *, a2)
#define SSCARD_CONTRACT_PARAMETERS_ReaderOpen(P) P(char *, a0)
#define SSCARD_CONTRACT_PARAMETERS_ReaderHandle(P) P(int64_t, a0)
#define SSCARD_CONTRACT_PARAMETERS_ReaderInfo(P) P(char *, a0)
#define SSCARD_CONTRACT_PARAMETERS_ReaderVersion(P) P(int64_t, a0), P(int *, a1), P(char *, a2)
#define SSCARD_CONTRACT_PARAMETERS_ReaderHandleInfo(P) P(int64_t, a0), P(char *, a1)
#define SSCARD_CONTRACT_PARAMETERS_ReaderPassword(P) P(int64_t, a0), P(int, a1), P(int, a2), P(int, a3), P(char *, a4)
#define SSCARD_CONTRACT_PARAMETERS_ReaderSeat(P) P(int64_t, a0), P(uint8_t, a1)
#define SSCARD_CONTRACT_PARAMETERS_ReaderPowerOn(P) P(int64_t, a0), P(uint8_t, a1), P(unsigned char *, a2)
#define SSCARD_CONTRACT_PARAMETERS_ReaderApplication(P) P(int64_t, a0), P(uint8_t, a1), P(int64_t, a2), P(const unsigned char *, a3), P(unsigned char *, a4)
// clang-format on

enum class Shape {
#define SSCARD_CONTRACT_SHAPE_NAME(shape) shape,
    SSCARD_CONTRACT_SHAPES(SSCARD_CONTRACT_SHAPE_NAME)
#undef SSCARD_CONTRACT_SHAPE_NAME
};

// The C type of each shape.
template <Shape> struct ShapeType;
#define SSCARD_CONTRACT_PARAMETER_TYPE(type, name) type
#define SSCARD_CONTRACT_SHAPE_TYPE(shape)                                                          \
    template <> struct ShapeType<Shape::shape>                                                     \
    {                                                                                              \
        using type = int(SSCARD_CONTRACT_PARAMETERS(shape, SSCARD_CONTRACT_PARAMETER_TYPE));       \
    };
SSCARD_CONTRACT_SHAPES(SSCARD_CONTRACT_SHAPE_TYPE)
#undef SSCARD_CONTRACT_SHAPE_TYPE
#undef SSCARD_CONTRACT_PARAMETER_TYPE
template <Shape S> using ShapeType_t = typename ShapeType<S>::type;

// What a function's return value means.
enum class Returns {
    Status,    // 0 success, anything else a failure
    Handle,    // > 0 a reader handle, <= 0 a failure
    Length,    // > 0 the length of the bytes answered, <= 0 a failure
    SlotState, // 0 powered, -1 to -4 the slot's state, anything else a failure
};

// What a call does to the card, as far as it persists (its files, its
// records, its PIN and its tries; not the reader's handles, powered seats or
// a chain in progress): Reads it only; MayChange it, depending on its
// arguments (a PIN checked counts its tries); or Changes it.  A chain's
// steps before its last read the card, whatever the chain is for.
enum class Effect { Reads, MayChange, Changes };

// The rows: function, shape, return value, effect, parameter names in order.
// A new driver function is one row here.
// clang-format off
#define SSCARD_CONTRACT_FUNCTIONS(X)                                                                \
    X(iReadCardBas, CardOut, Status, Reads, "cardType out")                                         \
    X(iReadCard, CardCertTextTextOut, Status, MayChange,                                            \
      "cardType certificationType checkInfo fileAddress out")                                       \
    X(iWriteCard, CardTextTextTextOut, Status, Changes, "cardType checkInfo fileAddress data out")  \
    X(iReadDebitRecord, CardOut, Status, Reads, "cardType out")                                     \
    X(iDoDebit, CardTextTextOut, Status, Changes, "cardType checkInfo debitInfo out")               \
    X(iVerifyPIN, CardOut, Status, MayChange, "cardType out")                                       \
    X(iChangePIN, CardOut, Status, Changes, "cardType out")                                         \
    X(iReloadPIN, CardTextOut, Status, Changes, "cardType checkInfo out")                           \
    X(iUnblockPIN, CardTextOut, Status, Changes, "cardType checkInfo out")                          \
    X(iReadCardBas_HSM_Step1, CardOut, Status, Reads, "cardType out")                               \
    X(iReadCardBas_HSM_Step1tostep2, HsmStep, Status, Reads, "hsm1Data out")                        \
    X(iReadCardBas_HSM_Step2, HsmStep, Status, Reads, "authenticationData out")                     \
    X(iReadCard_HSM_Step1, CardTextTextOut, Status, Reads, "cardType checkInfo fileAddress out")    \
    X(iReadCard_HSM_Step1tostep2, HsmStep, Status, Reads, "hsm1Result out")                         \
    X(iReadCard_HSM_Step2, HsmStep, Status, Reads, "authenticationData out")                        \
    X(iWriteCard_HSM_Step1, CardTextTextOut, Status, Reads, "cardType checkInfo fileAddress out")   \
    X(iWriteCard_HSM_Step1tostep2, HsmStep, Status, Reads, "hsm1Result out")                        \
    X(iWriteCard_HSM_Step2, HsmDataStep, Status, Changes, "authenticationData data out")            \
    X(iDoDebit_HSM_Step1, CardTextTextOut, Status, Reads, "cardType checkInfo debitInfo out")       \
    X(iDoDebit_HSM_Step1toStep2, HsmStep, Status, Reads, "hsm1Result out")                          \
    X(iDoDebit_HSM_Step2, HsmStep, Status, Changes, "macData out")                                  \
    X(iReloadPIN_HSM_Step1, CardTextOut, Status, Reads, "cardType checkInfo out")                   \
    X(iReloadPIN_HSM_Step1tostep2, HsmStep, Status, Reads, "hsm1Data out")                          \
    X(iReloadPIN_HSM_Step2, HsmStep, Status, Reads, "authenticationData out")                       \
    X(iReloadPIN_HSM_Step2tostep3, HsmStep, Status, Reads, "hsm2Data out")                          \
    X(iReloadPIN_HSM_Step3, HsmStep, Status, Changes, "commandData out")                            \
    X(iUnblockPIN_HSM_Step1, CardTextOut, Status, Reads, "cardType checkInfo out")                  \
    X(iUnblockPIN_HSM_Step1tostep2, HsmStep, Status, Reads, "hsm1Data out")                         \
    X(iUnblockPIN_HSM_Step2, HsmStep, Status, Reads, "authenticationData out")                      \
    X(iUnblockPIN_HSM_Step2tostep3, HsmStep, Status, Reads, "hsm2Data out")                         \
    X(iUnblockPIN_HSM_Step3, HsmStep, Status, Changes, "commandData out")                           \
    X(ICC_Reader_Open, ReaderOpen, Handle, Reads, "deviceName")                                     \
    X(ICC_Reader_Close, ReaderHandle, Status, Reads, "readerHandle")                                \
    X(ICC_Reader_Libinfo, ReaderInfo, Status, Reads, "info")                                        \
    X(ICC_Reader_Version, ReaderVersion, Status, Reads, "readerHandle versionLength version")       \
    X(ICC_Reader_GetDevID, ReaderHandleInfo, Status, Reads, "readerHandle deviceId")                \
    X(ICC_Reader_GetPassword, ReaderPassword, Status, Reads,                                        \
      "readerHandle promptMode maxLength timeoutSeconds password")                                  \
    X(ICC_Reader_GetStatus, ReaderSeat, SlotState, Reads, "readerHandle cardSeat")                  \
    X(ICC_Reader_PowerOn, ReaderPowerOn, Length, Reads, "readerHandle cardSeat atr")                \
    X(ICC_Reader_PowerOff, ReaderSeat, Status, Reads, "readerHandle cardSeat")                      \
    X(ICC_Reader_Application, ReaderApplication, Length, MayChange,                                 \
      "readerHandle cardSeat commandLength command response")
// clang-format on

enum class Id {
#define SSCARD_CONTRACT_ID(fn, shape, returns, effect, parameters) fn,
    SSCARD_CONTRACT_FUNCTIONS(SSCARD_CONTRACT_ID)
#undef SSCARD_CONTRACT_ID
};

// Each function's shape at compile time, so that a caller holding a function
// by its id calls it through a pointer of its own C type.
template <Id> struct FunctionShape;
#define SSCARD_CONTRACT_SHAPE(fn, shape, returns, effect, parameters)                              \
    template <> struct FunctionShape<Id::fn>                                                       \
    {                                                                                              \
        static constexpr Shape value = Shape::shape;                                               \
    };
SSCARD_CONTRACT_FUNCTIONS(SSCARD_CONTRACT_SHAPE)
#undef SSCARD_CONTRACT_SHAPE
template <Id I> using FunctionType_t = ShapeType_t<FunctionShape<I>::value>;

inline constexpr std::size_t kFunctionCount = 0
#define SSCARD_CONTRACT_COUNT(fn, shape, returns, effect, parameters) +1
    SSCARD_CONTRACT_FUNCTIONS(SSCARD_CONTRACT_COUNT)
#undef SSCARD_CONTRACT_COUNT
    ;

// What one parameter carries.
enum class Kind {
    Int,           // int by value (card type, certification type, PIN-pad settings)
    Handle,        // int64_t reader handle
    Seat,          // uint8_t card seat
    Length,        // int64_t byte count of the command that follows it
    Text,          // const char *, NUL-terminated UTF-8
    Command,       // const unsigned char * APDU; its data may carry a PIN or PUK
    TextInOut,     // char * text read and written in place, of `size` bytes
    TextOut,       // char * buffer of `size` bytes for one NUL-terminated text
    SecretTextOut, // the same, for a PIN-pad entry
    LengthOut,     // int * for the length of the text beside it
    BytesOut,      // unsigned char * buffer of `size` bytes; the return value is the length
};

struct Parameter
{
    std::string_view name;
    Kind kind = Kind::Int;
    std::size_t size = 0; // buffer size of an output, 0 for other kinds

    constexpr bool isInput() const
    {
        return kind != Kind::TextOut && kind != Kind::SecretTextOut && kind != Kind::LengthOut &&
               kind != Kind::BytesOut;
    }
    constexpr bool isBuffer() const
    {
        return kind == Kind::TextInOut || kind == Kind::TextOut || kind == Kind::SecretTextOut ||
               kind == Kind::BytesOut;
    }
};

inline constexpr std::size_t kMaxParameters = 5;

struct Function
{
    Id id{};
    std::string_view name;
    Shape shape{};
    Returns returns{};
    Effect effect{};
    std::array<Parameter, kMaxParameters> parameters{};
    std::size_t parameterCount = 0;

    // The buffer the function writes its answer into, or nullptr (Close,
    // GetStatus, PowerOff answer by their return value alone).
    constexpr const Parameter *answerBuffer() const
    {
        for (std::size_t i = 0; i < parameterCount; ++i)
            if (parameters[i].isBuffer())
                return &parameters[i];
        return nullptr;
    }
    constexpr bool isCardFunction() const { return name.substr(0, 4) != "ICC_"; }
    // Whether status means success for this function.
    constexpr bool succeeded(int status) const
    {
        switch (returns) {
        case Returns::Status:
            return status == 0;
        case Returns::Handle:
        case Returns::Length:
            return status > 0;
        case Returns::SlotState:
            return status <= 0 && status >= -4;
        }
        return false;
    }
};

// The C type of a parameter of each kind; every shape's C type is its
// parameters' (checked where the table is built).
template <Kind> struct ParameterType;
template <> struct ParameterType<Kind::Int>
{
    using type = int;
};
template <> struct ParameterType<Kind::Handle>
{
    using type = std::int64_t;
};
template <> struct ParameterType<Kind::Seat>
{
    using type = std::uint8_t;
};
template <> struct ParameterType<Kind::Length>
{
    using type = std::int64_t;
};
template <> struct ParameterType<Kind::Text>
{
    using type = const char *;
};
template <> struct ParameterType<Kind::Command>
{
    using type = const unsigned char *;
};
template <> struct ParameterType<Kind::TextInOut>
{
    using type = char *;
};
template <> struct ParameterType<Kind::TextOut>
{
    using type = char *;
};
template <> struct ParameterType<Kind::SecretTextOut>
{
    using type = char *;
};
template <> struct ParameterType<Kind::LengthOut>
{
    using type = int *;
};
template <> struct ParameterType<Kind::BytesOut>
{
    using type = unsigned char *;
};
template <Kind K> using ParameterType_t = typename ParameterType<K>::type;

namespace rows {

struct Slot
{
    Kind kind;
    std::size_t size;
};

struct ShapeSlots
{
    std::array<Slot, kMaxParameters> items; // not "slots": Qt code includes this header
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

// Each shape's parameters: their kinds, and the sizes of its buffers.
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
    case Shape::HsmStep:
        return {{text, answer}, 2};
    case Shape::HsmDataStep:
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

// A row from its shape and its space-separated parameter names.
constexpr Function row(Id id, std::string_view name, Shape shape, Returns returns, Effect effect,
                       std::string_view names)
{
    Function function;
    function.id = id;
    function.name = name;
    function.shape = shape;
    function.returns = returns;
    function.effect = effect;
    const ShapeSlots shapeSlots = slotsOf(shape);
    function.parameterCount = shapeSlots.count;
    for (std::size_t i = 0; i < shapeSlots.count; ++i) {
        const std::size_t end = names.find(' ');
        function.parameters[i] = {names.substr(0, end), shapeSlots.items[i].kind,
                                  shapeSlots.items[i].size};
        names = end == std::string_view::npos ? std::string_view() : names.substr(end + 1);
    }
    return function;
}

// At compile time, so that code generic over the functions reads a
// parameter's kind and size as a constant.
inline constexpr std::array<Function, kFunctionCount> kFunctions{{
#define SSCARD_CONTRACT_ROW(fn, shape, returns, effect, parameters)                                \
    row(Id::fn, #fn, Shape::shape, Returns::returns, Effect::effect, parameters),
    SSCARD_CONTRACT_FUNCTIONS(SSCARD_CONTRACT_ROW)
#undef SSCARD_CONTRACT_ROW
}};

} // namespace rows

constexpr const std::array<Function, kFunctionCount> &functions()
{
    return rows::kFunctions;
}
constexpr const Function &function(Id id)
{
    return rows::kFunctions[static_cast<std::size_t>(id)];
}
// Every driver function defined, with C linkage, as
//   int fn(<its parameters>) { return SSCARD_CONTRACT_ENTRY_BODY(fn, <its arguments>); }
// for a library that stands in for the driver or sits in front of it; the
// including file defines the body first:
//   #define SSCARD_CONTRACT_ENTRY_BODY(fn, ...) handle<Id::fn>(__VA_ARGS__)
//   SSCARD_CONTRACT_ENTRY_POINTS
#define SSCARD_CONTRACT_ENTRY_POINT(fn, shape, returns, effect, parameters)                        \
    extern "C" SSCARD_API int fn(SSCARD_CONTRACT_PARAMETERS(shape, SSCARD_CONTRACT_DECLARE))       \
    {                                                                                              \
        return SSCARD_CONTRACT_ENTRY_BODY(                                                         \
            fn, SSCARD_CONTRACT_PARAMETERS(shape, SSCARD_CONTRACT_PASS));                          \
    }
#define SSCARD_CONTRACT_ENTRY_POINTS SSCARD_CONTRACT_FUNCTIONS(SSCARD_CONTRACT_ENTRY_POINT)

// nullptr for a name that is no driver function.
const Function *find(std::string_view name);

// Whether an APDU's command data may be recorded: true for the instructions
// known to carry nothing secret (SELECT, READ BINARY, GET CHALLENGE, …).
// VERIFY, CHANGE REFERENCE DATA and RESET RETRY COUNTER carry a PIN or PUK,
// and an instruction we do not know may too: their data is recorded by its
// length only.
bool commandDataMayBeShown(std::uint8_t instruction);

} // namespace sscard::contract
