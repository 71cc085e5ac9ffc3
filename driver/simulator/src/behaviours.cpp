// The behaviour of each driver function: one Behaviour<Id> per row of the
// driver contract, with
//   static Reply run(Devices &, <the function's leading C parameters>);
//   static Access access(<leading C parameters>);  (or Reads / Changes)
// run takes the parameters up to its last input; the answer buffers after
// them are filled from its Reply by the entry points.  The lock, faults,
// trace and write-back around it are the simulator's (simulator.cpp).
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
#define SIM_ARGUMENT(view, pointer)                                                                \
    const Parsed<std::string_view> view##Parsed_ = argument(pointer, #pointer);                    \
    if (!view##Parsed_.ok())                                                                       \
        return failure(BadArgument, view##Parsed_.error());                                        \
    const std::string_view view = view##Parsed_.value()

namespace sim {

namespace {

using sscard::contract::Id;

// The empty primary template has neither run nor access, so HasBehaviour is false for a row that
// no specialization covers and the build stops at the assertion further down.
template <Id> struct Behaviour
{
};

// Base for behaviours whose access does not depend on the arguments. The inherited access takes no
// parameters, which accessWith allows, since an empty list fits the start of any parameter list.
struct Reads
{
    static Access access() { return Access::Reads; }
};

// Counterpart of Reads. A behaviour that comes to alter the card needs its base or its access
// changed as well, because nothing ties what run does to what access says at compile time.
struct Changes
{
    static Access access() { return Access::Changes; }
};

// Shared by the behaviours that ask the PIN pad, so that a missing entry gives the same status and
// message in each of them.
Reply pinPadEmpty()
{
    return failure(PinPadEmpty, "密码键盘无输入(超时)");
}

// ---- Direct card functions ----

template <> struct Behaviour<Id::iReadCardBas> : Reads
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
    static Access access(int, int certificationType)
    {
        // A wrong PIN uses up a try, hence MayChange for type 1. Any other value gives Reads, an
        // invalid 3 included, which is enough because run refuses it before it comes to the PIN.
        return certificationType == 1 ? Access::MayChange : Access::Reads;
    }
    static Reply run(Devices &d, int cardType, int certificationType, const char *checkInfo,
                     const char *fileAddress)
    {
        // The macro puts the C parameter's own name into a refusal, so renaming checkInfo here
        // would change the message a caller reads. Null and overlong texts are refused before a
        // card is looked for.
        SIM_ARGUMENT(check, checkInfo);
        SIM_ARGUMENT(address, fileAddress);
        SIM_CHECK(d.findCard(cardType));
        if (certificationType != 1 && certificationType != 2)
            return failure(BadArgument,
                           "认证类型无效: " + std::to_string(certificationType) + "(应为1或2)");
        Card &card = d.image->card;
        // Compared before the address is parsed, so a call that is wrong in both reports the check
        // information.
        SIM_CHECK(card.checkCheckInfo(check));
        const Parsed<FileAddress> parsed = parseFileAddress(address);
        if (!parsed.ok())
            return failure(FormatError, parsed.error());
        SIM_CHECK(card.checkAddress(parsed.value()));
        // Certification by PIN asks the PIN pad; by RK key the driver
        // authenticates with the key it holds.
        if (certificationType == 1) {
            // Reached once the card, the check information and the address have passed, so a call
            // that fails on one of those takes no PIN-pad entry and costs no try.
            const std::optional<std::string> entry = d.nextPinPadEntry();
            if (!entry)
                return pinPadEmpty();
            SIM_CHECK(card.verifyPin(*entry));
        }
        return card.readItems(parsed.value());
    }
};

template <> struct Behaviour<Id::iWriteCard> : Changes
{
    static Reply run(Devices &d, int cardType, const char *checkInfo, const char *fileAddress,
                     const char *data)
    {
        SIM_ARGUMENT(check, checkInfo);
        SIM_ARGUMENT(address, fileAddress);
        SIM_ARGUMENT(values, data);
        SIM_CHECK(d.findCard(cardType));
        Card &card = d.image->card;
        SIM_CHECK(card.checkCheckInfo(check));
        const Parsed<FileAddress> parsedAddress = parseFileAddress(address);
        if (!parsedAddress.ok())
            return failure(FormatError, parsedAddress.error());
        SIM_CHECK(card.checkAddress(parsedAddress.value()));
        // Both texts are parsed before writeItems is called, so a format fault in either ends the
        // call before any item is written.
        const Parsed<WriteData> parsedData = parseWriteData(values);
        if (!parsedData.ok())
            return failure(FormatError, parsedData.error());
        return card.writeItems(parsedAddress.value(), parsedData.value());
    }
};

template <> struct Behaviour<Id::iReadDebitRecord> : Reads
{
    static Reply run(Devices &d, int cardType)
    {
        SIM_CHECK(d.findCard(cardType));
        return success(d.image->card.debitRecordsText());
    }
};

template <> struct Behaviour<Id::iDoDebit> : Changes
{
    static Reply run(Devices &d, int cardType, const char *checkInfo, const char *debitInfo)
    {
        SIM_ARGUMENT(check, checkInfo);
        SIM_ARGUMENT(debit, debitInfo);
        SIM_CHECK(d.findCard(cardType));
        Card &card = d.image->card;
        SIM_CHECK(card.checkCheckInfo(check));
        // Refusals come in a fixed order: a null or overlong text, the card, the check
        // information, then the format of the debit. The card is asked to debit after all of them.
        const Parsed<DebitInfo> parsed = parseDebitInfo(debit);
        if (!parsed.ok())
            return failure(FormatError, parsed.error());
        return card.debit(parsed.value());
    }
};

template <> struct Behaviour<Id::iVerifyPIN>
{
    // A right PIN changes the card only when it restores the tries.
    static Access access() { return Access::MayChange; }
    static Reply run(Devices &d, int cardType)
    {
        SIM_CHECK(d.findCard(cardType));
        // Tested before the PIN pad is asked, so that a blocked PIN is reported at once and takes
        // no entry.
        if (d.image->card.pin.blocked())
            return failure(PinBlocked, "PIN已锁定,请解锁");
        const std::optional<std::string> entry = d.nextPinPadEntry();
        if (!entry)
            return pinPadEmpty();
        return d.image->card.verifyPin(*entry);
    }
};

template <> struct Behaviour<Id::iChangePIN> : Changes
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

template <> struct Behaviour<Id::iReloadPIN> : Changes
{
    static Reply run(Devices &d, int cardType, const char *checkInfo)
    {
        SIM_ARGUMENT(check, checkInfo);
        SIM_CHECK(d.findCard(cardType));
        SIM_CHECK(d.image->card.checkCheckInfo(check));
        // The new PIN is the reset value kept with the card itself. The PIN pad plays no part, and
        // a blocked PIN is not refused here as it is in iChangePIN.
        return d.image->card.reloadPin(d.image->card.pin.resetValue);
    }
};

template <> struct Behaviour<Id::iUnblockPIN> : Changes
{
    static Reply run(Devices &d, int cardType, const char *checkInfo)
    {
        SIM_ARGUMENT(check, checkInfo);
        SIM_CHECK(d.findCard(cardType));
        SIM_CHECK(d.image->card.checkCheckInfo(check));
        // Unlike iReloadPIN this hands over no PIN value; the check information is what has to
        // match first.
        return d.image->card.unblockPin();
    }
};

// ---- Step-by-step functions ----

template <> struct Behaviour<Id::iReadCardBas_HSM_Step1> : Reads
{
    // The step-by-step functions alternate between two partners: d.chains, which is given the
    // card, and d.hsm(), which is given the text alone. The program carries the text from one call
    // to the next.
    static Reply run(Devices &d, int cardType)
    {
        SIM_CHECK(d.findCard(cardType));
        return d.chains.basicInfoStep1(d.image->card);
    }
};

template <> struct Behaviour<Id::iReadCardBas_HSM_Step1tostep2> : Reads
{
    // Looks for no card, since this step works on the text it is given, so an empty reader is not
    // refused here.
    static Reply run(Devices &d, const char *hsm1Data)
    {
        SIM_ARGUMENT(input, hsm1Data);
        return d.hsm().basicInfoAuth(input);
    }
};

template <> struct Behaviour<Id::iReadCardBas_HSM_Step2> : Reads
{
    static Reply run(Devices &d, const char *authenticationData)
    {
        SIM_ARGUMENT(input, authenticationData);
        // This step is given no card type, so it can check no more than that a card is there; the
        // match with a type was made by findCard in step 1.
        SIM_CHECK(d.cardPresent());
        return d.chains.basicInfoStep2(d.image->card, input);
    }
};

template <> struct Behaviour<Id::iReadCard_HSM_Step1> : Reads
{
    static Reply run(Devices &d, int cardType, const char *checkInfo, const char *fileAddress)
    {
        SIM_ARGUMENT(check, checkInfo);
        SIM_ARGUMENT(address, fileAddress);
        SIM_CHECK(d.findCard(cardType));
        // Both texts go on unparsed, where iReadCard parses the address itself. There is no
        // certification type either, and the PIN pad is not asked.
        return d.chains.readCardStep1(d.image->card, check, address);
    }
};

template <> struct Behaviour<Id::iReadCard_HSM_Step1tostep2> : Reads
{
    static Reply run(Devices &d, const char *hsm1Result)
    {
        SIM_ARGUMENT(input, hsm1Result);
        return d.hsm().readCardAuth(input);
    }
};

template <> struct Behaviour<Id::iReadCard_HSM_Step2> : Reads
{
    static Reply run(Devices &d, const char *authenticationData)
    {
        SIM_ARGUMENT(input, authenticationData);
        SIM_CHECK(d.cardPresent());
        return d.chains.readCardStep2(d.image->card, input);
    }
};

template <> struct Behaviour<Id::iWriteCard_HSM_Step1> : Reads
{
    static Reply run(Devices &d, int cardType, const char *checkInfo, const char *fileAddress)
    {
        SIM_ARGUMENT(check, checkInfo);
        SIM_ARGUMENT(address, fileAddress);
        SIM_CHECK(d.findCard(cardType));
        // The data to write is not part of this step but comes with iWriteCard_HSM_Step2, so this
        // one counts as Reads.
        return d.chains.writeCardStep1(d.image->card, check, address);
    }
};

template <> struct Behaviour<Id::iWriteCard_HSM_Step1tostep2> : Reads
{
    static Reply run(Devices &d, const char *hsm1Result)
    {
        SIM_ARGUMENT(input, hsm1Result);
        return d.hsm().writeCardAuth(input);
    }
};

template <> struct Behaviour<Id::iWriteCard_HSM_Step2> : Changes
{
    static Reply run(Devices &d, const char *authenticationData, const char *data)
    {
        SIM_ARGUMENT(input, authenticationData);
        SIM_ARGUMENT(values, data);
        SIM_CHECK(d.cardPresent());
        // The data is handed over as text, whereas iWriteCard parses it before the card sees it.
        // This is the one step of its chain that is marked Changes.
        return d.chains.writeCardStep2(d.image->card, input, values);
    }
};

template <> struct Behaviour<Id::iDoDebit_HSM_Step1> : Reads
{
    static Reply run(Devices &d, int cardType, const char *checkInfo, const char *debitInfo)
    {
        SIM_ARGUMENT(check, checkInfo);
        SIM_ARGUMENT(debit, debitInfo);
        SIM_CHECK(d.findCard(cardType));
        return d.chains.debitStep1(d.image->card, check, debit);
    }
};

template <> struct Behaviour<Id::iDoDebit_HSM_Step1toStep2> : Reads
{
    static Reply run(Devices &d, const char *hsm1Result)
    {
        SIM_ARGUMENT(input, hsm1Result);
        return d.hsm().debitMac(input);
    }
};

template <> struct Behaviour<Id::iDoDebit_HSM_Step2> : Changes
{
    static Reply run(Devices &d, const char *macData)
    {
        SIM_ARGUMENT(input, macData);
        SIM_CHECK(d.cardPresent());
        // Neither the card type nor the debit information is given again. Besides the card,
        // debitStep2 has the text passed in and whatever d.chains holds to work from.
        return d.chains.debitStep2(d.image->card, input);
    }
};

template <> struct Behaviour<Id::iReloadPIN_HSM_Step1> : Reads
{
    // This chain has three card steps where reading, writing and debiting have two. Steps 1 and 2
    // count as Reads, and step 3 alone is marked Changes.
    static Reply run(Devices &d, int cardType, const char *checkInfo)
    {
        SIM_ARGUMENT(check, checkInfo);
        SIM_CHECK(d.findCard(cardType));
        return d.chains.reloadPinStep1(d.image->card, check);
    }
};

template <> struct Behaviour<Id::iReloadPIN_HSM_Step1tostep2> : Reads
{
    static Reply run(Devices &d, const char *hsm1Data)
    {
        SIM_ARGUMENT(input, hsm1Data);
        // The unblock chain uses the same pukAuth. The HSM's part differs between the two chains
        // from the next step on, with reloadCommand here and unblockCommand there.
        return d.hsm().pukAuth(input);
    }
};

template <> struct Behaviour<Id::iReloadPIN_HSM_Step2> : Reads
{
    static Reply run(Devices &d, const char *authenticationData)
    {
        SIM_ARGUMENT(input, authenticationData);
        SIM_CHECK(d.cardPresent());
        return d.chains.reloadPinStep2(d.image->card, input);
    }
};

template <> struct Behaviour<Id::iReloadPIN_HSM_Step2tostep3> : Reads
{
    static Reply run(Devices &d, const char *hsm2Data)
    {
        SIM_ARGUMENT(input, hsm2Data);
        return d.hsm().reloadCommand(input);
    }
};

template <> struct Behaviour<Id::iReloadPIN_HSM_Step3> : Changes
{
    static Reply run(Devices &d, const char *commandData)
    {
        SIM_ARGUMENT(input, commandData);
        SIM_CHECK(d.cardPresent());
        // No PIN value is passed beside the command text, whereas the direct iReloadPIN hands
        // reloadPin the card's reset value.
        return d.chains.reloadPinStep3(d.image->card, input);
    }
};

template <> struct Behaviour<Id::iUnblockPIN_HSM_Step1> : Reads
{
    static Reply run(Devices &d, int cardType, const char *checkInfo)
    {
        SIM_ARGUMENT(check, checkInfo);
        SIM_CHECK(d.findCard(cardType));
        return d.chains.unblockPinStep1(d.image->card, check);
    }
};

template <> struct Behaviour<Id::iUnblockPIN_HSM_Step1tostep2> : Reads
{
    static Reply run(Devices &d, const char *hsm1Data)
    {
        SIM_ARGUMENT(input, hsm1Data);
        return d.hsm().pukAuth(input);
    }
};

template <> struct Behaviour<Id::iUnblockPIN_HSM_Step2> : Reads
{
    static Reply run(Devices &d, const char *authenticationData)
    {
        SIM_ARGUMENT(input, authenticationData);
        SIM_CHECK(d.cardPresent());
        return d.chains.unblockPinStep2(d.image->card, input);
    }
};

template <> struct Behaviour<Id::iUnblockPIN_HSM_Step2tostep3> : Reads
{
    static Reply run(Devices &d, const char *hsm2Data)
    {
        SIM_ARGUMENT(input, hsm2Data);
        return d.hsm().unblockCommand(input);
    }
};

template <> struct Behaviour<Id::iUnblockPIN_HSM_Step3> : Changes
{
    static Reply run(Devices &d, const char *commandData)
    {
        SIM_ARGUMENT(input, commandData);
        SIM_CHECK(d.cardPresent());
        // The check information was taken in step 1 and is not asked for again; the presence of a
        // card is tested anew at this step.
        return d.chains.unblockPinStep3(d.image->card, input);
    }
};

// ---- Reader functions ----
// They answer their int in status, and their bytes or text (ATR, response,
// information, PIN-pad entry, the reader's name) in text.

template <> struct Behaviour<Id::ICC_Reader_Open> : Reads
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

template <> struct Behaviour<Id::ICC_Reader_Close> : Reads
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

template <> struct Behaviour<Id::ICC_Reader_Libinfo> : Reads
{
    // Takes no handle, so it can be called before a reader is opened.
    static Reply run(Devices &)
    {
        return success(std::string("SSCardDriver simulator 1.0 (") + OPENSSL_VERSION_TEXT + ")");
    }
};

template <> struct Behaviour<Id::ICC_Reader_Version> : Reads
{
    static Reply run(Devices &d, std::int64_t readerHandle)
    {
        SIM_CHECK(d.handleCheck(readerHandle));
        return success(d.image->reader.version);
    }
};

template <> struct Behaviour<Id::ICC_Reader_GetDevID> : Reads
{
    static Reply run(Devices &d, std::int64_t readerHandle)
    {
        SIM_CHECK(d.handleCheck(readerHandle));
        return success(d.image->reader.deviceId);
    }
};

template <> struct Behaviour<Id::ICC_Reader_GetPassword> : Reads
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

template <> struct Behaviour<Id::ICC_Reader_GetStatus> : Reads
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

template <> struct Behaviour<Id::ICC_Reader_PowerOn> : Reads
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

template <> struct Behaviour<Id::ICC_Reader_PowerOff> : Reads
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
    static Access access(std::int64_t, int, std::int64_t commandLength,
                         const unsigned char *command)
    {
        // access works on the raw arguments and cannot lean on run's checks. The && chain settles
        // pointer and length first, so command[1] is read from a command of at least two bytes. A
        // command that starts 00 20 gives MayChange; a single byte gives Reads.
        return usableCommand(commandLength, command) && commandLength >= 2 && command[1] == 0x20
                   ? Access::MayChange
                   : Access::Reads;
    }
    static Reply run(Devices &d, std::int64_t readerHandle, int cardSeat,
                     std::int64_t commandLength, const unsigned char *command)
    {
        SIM_CHECK(d.handleCheck(readerHandle));
        if (!Reader::isSeat(cardSeat))
            return failure(InvalidSeat, "卡座无效");
        // Must come before the command is copied below, where a negative length would put the end
        // of the range before its start.
        if (!usableCommand(commandLength, command))
            return failure(BadArgument, "命令为空指针或长度无效");
        if (!Reader::occupied(cardSeat, d.image->card, d.image->reader))
            return failure(NoCard, "卡座中没有卡片");
        // A seat can hold a card and still be without power. Testing for the card first lets an
        // empty seat answer NoCard and not NotPowered.
        if (!d.reader.powered(cardSeat))
            return failure(NotPowered, "卡片未上电");
        const Bytes response =
            d.reader.exchange(cardSeat, d.image->card, Bytes(command, command + commandLength));
        // As with the ATR, the status is the length and the bytes travel in text. The entry point
        // then copies them if they fit the caller's buffer whole.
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

// Turns the stored arguments back into typed ones and calls access with them. Taken comes from the
// function pointer's own signature, so a behaviour states its parameters once, and N pairs each
// type with its place in the array.
template <Id I, typename... Taken, std::size_t... N>
Access accessWith(Access (*access)(Taken...), const Arguments &arguments, std::index_sequence<N...>)
{
    // Asks less than runWith does: access may stop at any parameter, even ahead of a number, since
    // it need not use all the inputs.
    static_assert(takesLeadingParameters<I, Taken...>(std::index_sequence_for<Taken...>{}),
                  "a behaviour's access takes the function's leading C parameters");
    return access(arguments[N].template as<Taken>()...);
}

template <Id I, typename... Taken, std::size_t... N>
Reply runWith(Reply (*run)(Devices &, Taken...), Devices &devices, const Arguments &arguments,
              std::index_sequence<N...>)
{
    // Stops the build when run leaves out a numeric parameter at the end or takes one of a type
    // the C parameter does not convert to. Without it as<Taken>() would still compile for many
    // wrong types and hand over a null pointer or a zero.
    static_assert(leavesOnlyAnswers<I, Taken...>(),
                  "a behaviour runs on the function's leading C parameters, up to its last input");
    return run(devices, arguments[N].template as<Taken>()...);
}

// Deduces Taken from the function pointer and adds the matching indices, which a caller could not
// write before the types are known. The overload of runWith below does the same.
template <Id I, typename... Taken>
Access accessWith(Access (*access)(Taken...), const Arguments &arguments)
{
    return accessWith<I>(access, arguments, std::index_sequence_for<Taken...>{});
}

template <Id I, typename... Taken>
Reply runWith(Reply (*run)(Devices &, Taken...), Devices &devices, const Arguments &arguments)
{
    return runWith<I>(run, devices, arguments, std::index_sequence_for<Taken...>{});
}

// Chosen when either member is missing, since the specialization below then drops out by
// substitution failure instead of causing an error.
template <typename B, typename = void> struct HasBehaviour : std::false_type
{
};
// Both addresses must be well formed, so run and access have to be accessible and not overloaded.
// An access inherited from Reads or Changes counts.
template <typename B>
struct HasBehaviour<B, std::void_t<decltype(&B::run), decltype(&B::access)>> : std::true_type
{
};

// Gives each function the same pair of plain function pointers, whatever its signature; the typed
// signature is known inside the two lambdas alone. They capture nothing, so they convert to
// pointers and the table can be built at compile time.
template <Id I> constexpr Handler handler()
{
    if constexpr (HasBehaviour<Behaviour<I>>::value)
        return {[](const Arguments &arguments) {
                    // access is static, so this is an ordinary function pointer even when a base
                    // class provides it, and its parameter types can be deduced from it.
                    return accessWith<I>(&Behaviour<I>::access, arguments);
                },
                [](Devices &devices, const Arguments &arguments) {
                    return runWith<I>(&Behaviour<I>::run, devices, arguments);
                }};
    else
        return {nullptr, nullptr};
}

// A row of the contract without a behaviour here stops the build, naming it.
#define SIM_REQUIRE_BEHAVIOUR(fn, shape, returns, parameters)                                      \
    static_assert(HasBehaviour<Behaviour<Id::fn>>::value,                                          \
                  #fn ": a driver function without a behaviour in the simulator; "                 \
                      "give it a Behaviour<Id::" #fn "> in driver/simulator/src/behaviours.cpp");
// Expands to one assertion for each row. The null pair that handler returns for a missing
// behaviour lets the table itself compile, so it is the assertion that reports the missing
// function.
SSCARD_CONTRACT_FUNCTIONS(SIM_REQUIRE_BEHAVIOUR)
#undef SIM_REQUIRE_BEHAVIOUR

constexpr std::array<Handler, sscard::contract::kFunctionCount> kHandlers{{
#define SIM_HANDLER(fn, shape, returns, parameters) handler<Id::fn>(),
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

// The view returned points into the caller's memory and is not a copy, so it may be used during
// the driver call but not kept beyond it. An empty text is accepted.
Parsed<std::string_view> argument(const char *text, const char *name)
{
    if (text == nullptr)
        return {Error{std::string("参数") + name + "为空指针"}};
    // Looks one byte past the limit to tell a text of exactly 65536 bytes, which is accepted, from
    // a longer one: that gives 65537 and is refused, however far it goes on.
    const std::size_t length = strnlen(text, kMaxInput + 1);
    if (length > kMaxInput)
        return {
            Error{std::string("参数") + name + "过长(最多" + std::to_string(kMaxInput) + "字节)"}};
    return {std::string_view(text, length)};
}

} // namespace sim
