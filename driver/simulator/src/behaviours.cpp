// The behaviour of each driver function: one Behaviour<Id> per row of the
// driver contract, with
//   static Reply run(Devices &, <the function's leading C parameters>);
// run takes the parameters up to its last input; the answer buffers after
// them are filled from its Reply by the entry points.  What the call does to
// the card is its row's effect; a function that MayChange the card may say,
// from its arguments, that this call only Reads it:
//   static Effect effect(<leading C parameters>);
// The lock, faults, trace and write-back around it are the simulator's
// (simulator.cpp).
#include "behaviours.h"

#include "SSCardDriver.h"

#include <openssl/opensslv.h>

#include <climits>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

// Returns from the enclosing function when a check fails.
#define SIM_CHECK(expression)                                                                      \
    do {                                                                                           \
        Reply checked_ = (expression);                                                             \
        if (!checked_.ok())                                                                        \
            return checked_;                                                                       \
    } while (0)

// Declares view as the text of a C argument, or returns its refusal.
#define SIM_TEXT(view, pointer)                                                                    \
    const Parsed<std::string_view> view##Parsed_ = argument(pointer, #pointer);                    \
    if (!view##Parsed_.ok())                                                                       \
        return failure(BadArgument, view##Parsed_.error());                                        \
    const std::string_view view = view##Parsed_.value()

namespace sim {

namespace {

using sscard::contract::Effect;
using sscard::contract::Id;

// The empty primary template has neither run nor access, so HasBehaviour is false for a row that
// no specialization covers and the build stops at the assertion further down.
template <Id> struct Behaviour
{
};

// Shared by the behaviours that ask the PIN pad, so that a missing entry gives the same status and
// message in each of them.
Reply pinPadEmpty()
{
    return failure(PinPadEmpty, "密码键盘无输入(超时)");
}

// ---- Direct card functions ----

template <> struct Behaviour<Id::iReadCardBas>
{
    static Reply run(Devices &d, int cardType)
    {
        SIM_CHECK(d.findCard(cardType));
        return success(d.image->card.basicInfoText());
    }
};

template <> struct Behaviour<Id::iReadCard>
{
    // Certification by PIN counts the PIN's tries.
    static Effect effect(int, int certificationType)
    {
        return certificationType == 1 ? Effect::MayChange : Effect::Reads;
    }
    static Reply run(Devices &d, int cardType, int certificationType, const char *checkInfo,
                     const char *fileAddress)
    {
        SIM_TEXT(check, checkInfo);
        SIM_TEXT(address, fileAddress);
        SIM_CHECK(d.findCard(cardType));
        if (certificationType != 1 && certificationType != 2)
            return failure(BadArgument,
                           "认证类型无效: " + std::to_string(certificationType) + "(应为1或2)");
        Card &card = d.image->card;
        SIM_CHECK(card.checkCheckInfo(check));
        const Parsed<FileAddress> parsed = parseFileAddress(address);
        if (!parsed.ok())
            return failure(FormatError, parsed.error());
        SIM_CHECK(card.checkAddress(parsed.value()));
        // Certification by PIN asks the PIN pad; by RK key the driver
        // authenticates with the key it holds.
        if (certificationType == 1) {
            const std::optional<std::string> entry = d.nextPinPadEntry();
            if (!entry)
                return pinPadEmpty();
            SIM_CHECK(card.verifyPin(*entry));
        }
        return card.readItems(parsed.value());
    }
};

template <> struct Behaviour<Id::iWriteCard>
{
    static Reply run(Devices &d, int cardType, const char *checkInfo, const char *fileAddress,
                     const char *data)
    {
        SIM_TEXT(check, checkInfo);
        SIM_TEXT(address, fileAddress);
        SIM_TEXT(values, data);
        SIM_CHECK(d.findCard(cardType));
        Card &card = d.image->card;
        SIM_CHECK(card.checkCheckInfo(check));
        const Parsed<FileAddress> parsedAddress = parseFileAddress(address);
        if (!parsedAddress.ok())
            return failure(FormatError, parsedAddress.error());
        SIM_CHECK(card.checkAddress(parsedAddress.value()));
        const Parsed<WriteData> parsedData = parseWriteData(values);
        if (!parsedData.ok())
            return failure(FormatError, parsedData.error());
        return card.writeItems(parsedAddress.value(), parsedData.value());
    }
};

template <> struct Behaviour<Id::iReadDebitRecord>
{
    static Reply run(Devices &d, int cardType)
    {
        SIM_CHECK(d.findCard(cardType));
        return success(d.image->card.debitRecordsText());
    }
};

template <> struct Behaviour<Id::iDoDebit>
{
    static Reply run(Devices &d, int cardType, const char *checkInfo, const char *debitInfo)
    {
        SIM_TEXT(check, checkInfo);
        SIM_TEXT(debit, debitInfo);
        SIM_CHECK(d.findCard(cardType));
        Card &card = d.image->card;
        SIM_CHECK(card.checkCheckInfo(check));
        const Parsed<DebitInfo> parsed = parseDebitInfo(debit);
        if (!parsed.ok())
            return failure(FormatError, parsed.error());
        return card.debit(parsed.value());
    }
};

// A right PIN changes the card only when it restores the tries.
template <> struct Behaviour<Id::iVerifyPIN>
{
    static Reply run(Devices &d, int cardType)
    {
        SIM_CHECK(d.findCard(cardType));
        if (d.image->card.pin.blocked())
            return failure(PinBlocked, "PIN已锁定,请解锁");
        const std::optional<std::string> entry = d.nextPinPadEntry();
        if (!entry)
            return pinPadEmpty();
        return d.image->card.verifyPin(*entry);
    }
};

template <> struct Behaviour<Id::iChangePIN>
{
    static Reply run(Devices &d, int cardType)
    {
        SIM_CHECK(d.findCard(cardType));
        if (d.image->card.pin.blocked())
            return failure(PinBlocked, "PIN已锁定,请解锁");
        // The PIN pad asks for the old PIN, the new one and the new one again.
        const std::optional<std::string> oldPin = d.nextPinPadEntry();
        // Separate statements fix the order old, new, again. Written as arguments of changePin the
        // three calls could run in any order, since C++ does not fix the order in which arguments
        // are evaluated.
        const std::optional<std::string> newPin = d.nextPinPadEntry();
        const std::optional<std::string> again = d.nextPinPadEntry();
        // The pad is asked three times even when the first entry is missing. changePin runs with
        // all three at hand, so an incomplete entry never reaches the card's PIN.
        if (!oldPin || !newPin || !again)
            return pinPadEmpty();
        return d.image->card.changePin(*oldPin, *newPin, *again);
    }
};

template <> struct Behaviour<Id::iReloadPIN>
{
    static Reply run(Devices &d, int cardType, const char *checkInfo)
    {
        SIM_TEXT(check, checkInfo);
        SIM_CHECK(d.findCard(cardType));
        SIM_CHECK(d.image->card.checkCheckInfo(check));
        return d.image->card.reloadPin(d.image->card.pin.resetValue);
    }
};

template <> struct Behaviour<Id::iUnblockPIN>
{
    static Reply run(Devices &d, int cardType, const char *checkInfo)
    {
        SIM_TEXT(check, checkInfo);
        SIM_CHECK(d.findCard(cardType));
        SIM_CHECK(d.image->card.checkCheckInfo(check));
        return d.image->card.unblockPin();
    }
};

// ---- Step-by-step functions ----
// Each chain alternates the card's steps with the encryption machine's: the
// card's first step finds the card of its type, the later ones need the card
// still there; the machine's computes on the text the card's step before
// answered, the card not needed.  Each is a row of one of two templates, on
// the function's contract row (its parameters and their names) and the step
// that computes it.

// The C parameters of function I before its answer buffer.
template <Id I, std::size_t... N>
auto inputTypes(std::index_sequence<N...>)
    -> std::tuple<std::tuple_element_t<N, ParameterTypes_t<I>>...>;
template <Id I>
using InputTypes_t =
    decltype(inputTypes<I>(std::make_index_sequence<std::tuple_size_v<ParameterTypes_t<I>> - 1>{}));

// The text arguments of function I from parameter First on, each refused as
// argument() refuses it, under its name in the contract.
template <Id I, std::size_t First, std::size_t Count>
Parsed<std::array<std::string_view, Count>> texts(const std::array<const char *, Count> &pointers)
{
    std::array<std::string_view, Count> views;
    for (std::size_t k = 0; k < Count; ++k) {
        const Parsed<std::string_view> parsed =
            argument(pointers[k], sscard::contract::function(I).parameters[First + k].name);
        if (!parsed.ok())
            return {Error{parsed.error()}};
        views[k] = parsed.value();
    }
    return {views};
}

// The card's step of function I: chains.*step on the card and the texts.  A
// first step takes the card type before its texts and finds the card of that
// type; a later one needs the card still there.
template <Id I, auto step, typename Inputs = InputTypes_t<I>> struct CardStep;
template <Id I, auto step, typename... Texts> struct CardStep<I, step, std::tuple<int, Texts...>>
{
    static Reply run(Devices &d, int cardType, Texts... pointers)
    {
        const auto parsed = texts<I, 1>(std::array<const char *, sizeof...(Texts)>{pointers...});
        if (!parsed.ok())
            return failure(BadArgument, parsed.error());
        SIM_CHECK(d.findCard(cardType));
        return std::apply([&](auto... views) { return (d.chains.*step)(d.image->card, views...); },
                          parsed.value());
    }
};
template <Id I, auto step, typename... Texts> struct CardStep<I, step, std::tuple<Texts...>>
{
    static Reply run(Devices &d, Texts... pointers)
    {
        const auto parsed = texts<I, 0>(std::array<const char *, sizeof...(Texts)>{pointers...});
        if (!parsed.ok())
            return failure(BadArgument, parsed.error());
        SIM_CHECK(d.cardPresent());
        return std::apply([&](auto... views) { return (d.chains.*step)(d.image->card, views...); },
                          parsed.value());
    }
};

// The encryption machine's step of function I: hsm().*step on its one text.
template <Id I, auto step> struct HsmStep
{
    static Reply run(Devices &d, const char *input)
    {
        const auto parsed = texts<I, 0>(std::array<const char *, 1>{input});
        if (!parsed.ok())
            return failure(BadArgument, parsed.error());
        return (d.hsm().*step)(parsed.value()[0]);
    }
};

#define SIM_STEP(kind, fn, step)                                                                   \
    template <> struct Behaviour<Id::fn> : kind<Id::fn, step>                                      \
    {                                                                                              \
    };
// clang-format off
SIM_STEP(CardStep, iReadCardBas_HSM_Step1, &CardChains::basicInfoStep1)
SIM_STEP(HsmStep, iReadCardBas_HSM_Step1tostep2, &Hsm::basicInfoAuth)
SIM_STEP(CardStep, iReadCardBas_HSM_Step2, &CardChains::basicInfoStep2)

SIM_STEP(CardStep, iReadCard_HSM_Step1, &CardChains::readCardStep1)
SIM_STEP(HsmStep, iReadCard_HSM_Step1tostep2, &Hsm::readCardAuth)
SIM_STEP(CardStep, iReadCard_HSM_Step2, &CardChains::readCardStep2)

SIM_STEP(CardStep, iWriteCard_HSM_Step1, &CardChains::writeCardStep1)
SIM_STEP(HsmStep, iWriteCard_HSM_Step1tostep2, &Hsm::writeCardAuth)
SIM_STEP(CardStep, iWriteCard_HSM_Step2, &CardChains::writeCardStep2)

SIM_STEP(CardStep, iDoDebit_HSM_Step1, &CardChains::debitStep1)
SIM_STEP(HsmStep, iDoDebit_HSM_Step1toStep2, &Hsm::debitMac)
SIM_STEP(CardStep, iDoDebit_HSM_Step2, &CardChains::debitStep2)

SIM_STEP(CardStep, iReloadPIN_HSM_Step1, &CardChains::reloadPinStep1)
SIM_STEP(HsmStep, iReloadPIN_HSM_Step1tostep2, &Hsm::pukAuth)
SIM_STEP(CardStep, iReloadPIN_HSM_Step2, &CardChains::reloadPinStep2)
SIM_STEP(HsmStep, iReloadPIN_HSM_Step2tostep3, &Hsm::reloadCommand)
SIM_STEP(CardStep, iReloadPIN_HSM_Step3, &CardChains::reloadPinStep3)

SIM_STEP(CardStep, iUnblockPIN_HSM_Step1, &CardChains::unblockPinStep1)
SIM_STEP(HsmStep, iUnblockPIN_HSM_Step1tostep2, &Hsm::pukAuth)
SIM_STEP(CardStep, iUnblockPIN_HSM_Step2, &CardChains::unblockPinStep2)
SIM_STEP(HsmStep, iUnblockPIN_HSM_Step2tostep3, &Hsm::unblockCommand)
SIM_STEP(CardStep, iUnblockPIN_HSM_Step3, &CardChains::unblockPinStep3)
// clang-format on
#undef SIM_STEP

// ---- Reader functions ----
// They answer their int in status, and their bytes or text (ATR, response,
// information, PIN-pad entry, the reader's name) in text.

template <> struct Behaviour<Id::ICC_Reader_Open>
{
    // deviceName serves as input and as answer: on success the entry point copies the reply's text
    // back over it, so "AUTO" comes back as the reader's name. That is why the reply carries the
    // name beside the handle.
    static Reply run(Devices &d, const char *deviceName)
    {
        if (deviceName == nullptr)
            return failure(BadArgument, "设备名为空指针");
        // The limit is the size of the name buffer instead of kMaxInput, so the scan reads no
        // further than SSCARD_DEVICE_NAME_SIZE bytes. A result equal to that size means no zero
        // byte was found among them.
        const std::size_t length = strnlen(deviceName, SSCARD_DEVICE_NAME_SIZE);
        if (length == SSCARD_DEVICE_NAME_SIZE)
            return failure(BadArgument, "设备名过长");
        const std::string_view name(deviceName, length);
        if (name != "AUTO" && name != d.image->reader.name)
            return failure(NoDevice, "没有这个读卡器: " + printable(name));
        const std::int64_t handle = d.reader.open();
        // The handle is 64 bits wide but is returned as the int status. One past INT_MAX would be
        // changed by the cast below, so it is refused.
        if (handle > INT_MAX)
            return failure(InternalError, "读卡器句柄已用完");
        return {static_cast<int>(handle), d.image->reader.name};
    }
};

template <> struct Behaviour<Id::ICC_Reader_Close>
{
    static Reply run(Devices &d, std::int64_t readerHandle)
    {
        // The result of close takes the place of the handleCheck with which the other functions
        // that take a handle begin.
        if (!d.reader.close(readerHandle))
            return failure(InvalidHandle, "读卡器句柄无效或未打开");
        return success();
    }
};

template <> struct Behaviour<Id::ICC_Reader_Libinfo>
{
    // Takes no handle, so it can be called before a reader is opened.
    static Reply run(Devices &)
    {
        return success(std::string("SSCardDriver simulator 1.0 (") + OPENSSL_VERSION_TEXT + ")");
    }
};

template <> struct Behaviour<Id::ICC_Reader_Version>
{
    static Reply run(Devices &d, std::int64_t readerHandle)
    {
        SIM_CHECK(d.handleCheck(readerHandle));
        return success(d.image->reader.version);
    }
};

template <> struct Behaviour<Id::ICC_Reader_GetDevID>
{
    static Reply run(Devices &d, std::int64_t readerHandle)
    {
        SIM_CHECK(d.handleCheck(readerHandle));
        return success(d.image->reader.deviceId);
    }
};

template <> struct Behaviour<Id::ICC_Reader_GetPassword>
{
    // The unnamed int parameters are accepted but have no effect. They must stay in the list,
    // because maxLength is matched by its position among the C parameters.
    static Reply run(Devices &d, std::int64_t readerHandle, int, int maxLength, int)
    {
        SIM_CHECK(d.handleCheck(readerHandle));
        // Also keeps a negative length from becoming a huge size_t in the cast below, which would
        // lift the limit altogether.
        if (maxLength < 1)
            return failure(BadArgument, "最大长度无效: " + std::to_string(maxLength));
        const std::optional<std::string> entry = d.nextPinPadEntry();
        if (!entry)
            return pinPadEmpty();
        // maxLength counts bytes, and prefix does not split a character: "123456" with 4 gives
        // "1234", while a three-byte character with 2 gives an empty text. prefix returns a view
        // into entry, hence the copy.
        return success(std::string(utf8::prefix(*entry, static_cast<std::size_t>(maxLength))));
    }
};

template <> struct Behaviour<Id::ICC_Reader_GetStatus>
{
    static Reply run(Devices &d, std::int64_t readerHandle, int cardSeat)
    {
        SIM_CHECK(d.handleCheck(readerHandle));
        if (!Reader::isSeat(cardSeat))
            return failure(InvalidSeat, "卡座无效");
        // The seat's state is itself the function's result, so it is put into status directly,
        // with an empty text.
        return {d.reader.status(cardSeat, d.image->card, d.image->reader), std::string()};
    }
};

template <> struct Behaviour<Id::ICC_Reader_PowerOn>
{
    static Reply run(Devices &d, std::int64_t readerHandle, int cardSeat)
    {
        SIM_CHECK(d.handleCheck(readerHandle));
        if (!Reader::isSeat(cardSeat))
            return failure(InvalidSeat, "卡座无效");
        const Bytes atr = d.reader.powerOn(cardSeat, d.image->card, d.image->reader);
        // An empty ATR is how powerOn reports an empty seat. Returning here leaves the chains as
        // they were.
        if (atr.empty())
            return failure(NoCard, "卡座中没有卡片");
        // Powering a seat up to kSeatContactless resets the step-by-step chains, so one begun
        // before does not carry on after it. Seats with higher numbers leave the chains alone;
        // ICC_Reader_PowerOff keeps the same rule.
        if (cardSeat <= kSeatContactless)
            d.chains.reset();
        // The status is the ATR's length in bytes. The string is built from a range, so zero bytes
        // in the ATR are kept.
        return {static_cast<int>(atr.size()), std::string(atr.begin(), atr.end())};
    }
};

template <> struct Behaviour<Id::ICC_Reader_PowerOff>
{
    static Reply run(Devices &d, std::int64_t readerHandle, int cardSeat)
    {
        SIM_CHECK(d.handleCheck(readerHandle));
        if (!Reader::isSeat(cardSeat))
            return failure(InvalidSeat, "卡座无效");
        // Asked before powerOff, so an empty seat answers NoCard and resets no chain.
        if (!Reader::occupied(cardSeat, d.image->card, d.image->reader))
            return failure(NoCard, "卡座中没有卡片");
        d.reader.powerOff(cardSeat);
        if (cardSeat <= kSeatContactless)
            d.chains.reset();
        return success();
    }
};

// Used by access and run alike, so the two cannot disagree on which commands are readable. A
// length of 0 passes with a non-null pointer, 4096 is the last length accepted, and 4097 is
// refused.
bool usableCommand(std::int64_t commandLength, const unsigned char *command)
{
    return command != nullptr && commandLength >= 0 && commandLength <= kMaxCommand;
}

template <> struct Behaviour<Id::ICC_Reader_Application>
{
    // VERIFY counts the PIN's tries on the card.
    static Effect effect(std::int64_t, int, std::int64_t commandLength,
                         const unsigned char *command)
    {
        return usableCommand(commandLength, command) && commandLength >= 2 && command[1] == 0x20
                   ? Effect::MayChange
                   : Effect::Reads;
    }
    static Reply run(Devices &d, std::int64_t readerHandle, int cardSeat,
                     std::int64_t commandLength, const unsigned char *command)
    {
        SIM_CHECK(d.handleCheck(readerHandle));
        if (!Reader::isSeat(cardSeat))
            return failure(InvalidSeat, "卡座无效");
        if (!usableCommand(commandLength, command))
            return failure(BadArgument, "命令为空指针或长度无效");
        if (!Reader::occupied(cardSeat, d.image->card, d.image->reader))
            return failure(NoCard, "卡座中没有卡片");
        if (!d.reader.powered(cardSeat))
            return failure(NotPowered, "卡片未上电");
        const Bytes response =
            d.reader.exchange(cardSeat, d.image->card, Bytes(command, command + commandLength));
        return {static_cast<int>(response.size()), std::string(response.begin(), response.end())};
    }
};

// ---- Calling a behaviour with a call's arguments ----

// Whether a behaviour takes the leading parameters of function I, each as a
// type the C one converts to, and whether those it leaves are all answer
// buffers, which only the entry points write.
template <Id I, typename... Taken, std::size_t... N>
constexpr bool takesLeadingParameters(std::index_sequence<N...>)
{
    using C = ParameterTypes_t<I>;
    // N and Taken are expanded together, so C parameter N is compared with taken type N. With
    // nothing taken the fold is over an empty pack and yields true, which is what
    // ICC_Reader_Libinfo relies on.
    return (std::is_convertible_v<std::tuple_element_t<N, C>, Taken> && ...);
}
// Tests the parameters a behaviour leaves out. If it takes two of five, From is 2 and N runs over
// 0, 1, 2, so parameters 2, 3 and 4 must be pointers; a number left over makes it false. With none
// left it is true.
template <typename C, std::size_t From, std::size_t... N>
constexpr bool pointersFrom(std::index_sequence<N...>)
{
    return (std::is_pointer_v<std::tuple_element_t<From + N, C>> && ...);
}
template <Id I, typename... Taken> constexpr bool leavesOnlyAnswers()
{
    using C = ParameterTypes_t<I>;
    constexpr std::size_t count = std::tuple_size_v<C>;
    // if constexpr keeps the other branch from being instantiated when a behaviour takes too many
    // parameters. There count - sizeof...(Taken) would wrap around and tuple_element would be
    // asked for an index that does not exist.
    if constexpr (sizeof...(Taken) > count)
        return false;
    else
        return takesLeadingParameters<I, Taken...>(std::index_sequence_for<Taken...>{}) &&
               pointersFrom<C, sizeof...(Taken)>(
                   std::make_index_sequence<count - sizeof...(Taken)>{});
}

template <Id I, typename... Taken, std::size_t... N>
Effect effectWith(Effect (*effect)(Taken...), const CallArguments &arguments,
                  std::index_sequence<N...>)
{
    static_assert(takesLeadingParameters<I, Taken...>(std::index_sequence_for<Taken...>{}),
                  "a behaviour's effect takes the function's leading C parameters");
    return effect(arguments[N].template as<Taken>()...);
}

template <Id I, typename... Taken, std::size_t... N>
Reply runWith(Reply (*run)(Devices &, Taken...), Devices &devices, const CallArguments &arguments,
              std::index_sequence<N...>)
{
    static_assert(leavesOnlyAnswers<I, Taken...>(),
                  "a behaviour runs on the function's leading C parameters, up to its last input");
    return run(devices, arguments[N].template as<Taken>()...);
}

template <Id I, typename... Taken>
Effect effectWith(Effect (*effect)(Taken...), const CallArguments &arguments)
{
    return effectWith<I>(effect, arguments, std::index_sequence_for<Taken...>{});
}

template <Id I, typename... Taken>
Reply runWith(Reply (*run)(Devices &, Taken...), Devices &devices, const CallArguments &arguments)
{
    return runWith<I>(run, devices, arguments, std::index_sequence_for<Taken...>{});
}

template <typename B, typename = void> struct HasBehaviour : std::false_type
{
};
template <typename B> struct HasBehaviour<B, std::void_t<decltype(&B::run)>> : std::true_type
{
};
template <typename B, typename = void> struct NarrowsEffect : std::false_type
{
};
template <typename B> struct NarrowsEffect<B, std::void_t<decltype(&B::effect)>> : std::true_type
{
};

template <Id I> constexpr Handler handler()
{
    using B = Behaviour<I>;
    constexpr Effect rowEffect = sscard::contract::function(I).effect;
    static_assert(
        !NarrowsEffect<B>::value || rowEffect == Effect::MayChange,
        "only a function that MayChange the card says, by its arguments, what a call does");
    if constexpr (!HasBehaviour<B>::value)
        return {nullptr, nullptr};
    else if constexpr (NarrowsEffect<B>::value)
        return {[](const CallArguments &arguments) { return effectWith<I>(&B::effect, arguments); },
                [](Devices &devices, const CallArguments &arguments) {
                    return runWith<I>(&B::run, devices, arguments);
                }};
    else
        return {[](const CallArguments &) { return rowEffect; },
                [](Devices &devices, const CallArguments &arguments) {
                    return runWith<I>(&B::run, devices, arguments);
                }};
}

// A row of the contract without a behaviour here stops the build, naming it.
#define SIM_REQUIRE_BEHAVIOUR(fn, shape, returns, effect, parameters)                              \
    static_assert(HasBehaviour<Behaviour<Id::fn>>::value,                                          \
                  #fn ": a driver function without a behaviour in the simulator; "                 \
                      "give it a Behaviour<Id::" #fn "> in driver/simulator/src/behaviours.cpp");
SSCARD_CONTRACT_FUNCTIONS(SIM_REQUIRE_BEHAVIOUR)
#undef SIM_REQUIRE_BEHAVIOUR

constexpr std::array<Handler, sscard::contract::kFunctionCount> kHandlers{{
#define SIM_HANDLER(fn, shape, returns, effect, parameters) handler<Id::fn>(),
    SSCARD_CONTRACT_FUNCTIONS(SIM_HANDLER)
#undef SIM_HANDLER
}};

} // namespace

// The table is filled from the contract's rows in their order, so the value of an id has to be its
// row's index counted from 0. id must name a row, as the index is not checked; the reference stays
// valid for the whole run of the program.
const Handler &handlerOf(Id id)
{
    return kHandlers[static_cast<std::size_t>(id)];
}

Parsed<std::string_view> argument(const char *text, std::string_view name)
{
    if (text == nullptr)
        return {Error{std::string("参数").append(name) + "为空指针"}};
    const std::size_t length = strnlen(text, kMaxInput + 1);
    if (length > kMaxInput)
        return {Error{std::string("参数").append(name) + "过长(最多" + std::to_string(kMaxInput) +
                      "字节)"}};
    return {std::string_view(text, length)};
}

} // namespace sim
