#include "simulator.h"

#include "SSCardDriver.h"
#include "protocol.h"

#include <openssl/opensslv.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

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

constexpr std::int64_t kMaxCommand = 4096;
constexpr const char kWriteBackFailed[] = "写回卡片映像失败,卡片未改变: ";

std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

Json faultRules(const Json &document)
{
    if (document.is_array())
        return document;
    if (document.is_object() && document.contains("faults"))
        return document.at("faults");
    throw CardImageError("应为数组,或含 faults 数组的对象");
}

} // namespace

Parsed<std::string_view> argument(const char *text, const char *name)
{
    if (text == nullptr)
        return {Error{std::string("参数") + name + "为空指针"}};
    const std::size_t length = strnlen(text, kMaxInput + 1);
    if (length > kMaxInput)
        return {
            Error{std::string("参数") + name + "过长(最多" + std::to_string(kMaxInput) + "字节)"}};
    return {std::string_view(text, length)};
}

Simulator::Simulator(Config config)
    : config_(std::move(config))
{
    trace_.setPath(config_.tracePath);
    if (config_.cardPath.empty())
        adopt(defaultImage());
    refresh();
}

void Simulator::setTracePath(std::string path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    config_.tracePath = path;
    trace_.setPath(std::move(path));
}

template <typename Body>
Reply Simulator::call(const char *function, const TraceArgs &args, Access access, Body body)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Reply reply;
    try {
        reply = run(function, access, body);
    } catch (const std::exception &e) {
        reply = failure(InternalError, std::string("模拟器内部错误: ") + e.what());
    } catch (...) {
        reply = failure(InternalError, "模拟器内部错误");
    }
    trace_.record(function, args, reply.status, reply.text);
    return reply;
}

Reply Simulator::run(const char *function, Access access, const std::function<Reply()> &body)
{
    refresh();
    if (!image_)
        return failure(ImageError, imageError_);
    if (!faultsError_.empty())
        return failure(ImageError, faultsError_);
    if (const std::optional<FaultAction> fault = faults_.next(function)) {
        std::this_thread::sleep_for(fault->delay);
        if (fault->slot)
            moveCard(*fault->slot);
        if (fault->status)
            return {*fault->status, fault->message};
    }
    // A persisting image is the card: a change starts from the image as it
    // is now, under the lock that every process takes to change it.
    std::optional<FileLock> lock;
    if (image_->persist && access == Access::Changes) {
        try {
            lock.emplace(image_->path);
        } catch (const std::exception &e) {
            return failure(WriteBackFailed, std::string(kWriteBackFailed) + e.what());
        }
        // By content: a file replaced twice within the clock's granularity
        // can show the old stamp again.
        refreshImage(Compare::Content);
        if (!image_)
            return failure(ImageError, imageError_);
    }
    const std::uint64_t revision = image_->card.revision;
    Reply reply = body();
    if (!image_->persist || image_->card.revision == revision)
        return reply;
    return writeBack(std::move(reply));
}

Reply Simulator::writeBack(Reply reply)
{
    try {
        FileContent written = saveImage(*image_);
        imageStamp_ = written.stamp;
        imageText_ = std::move(written.text);
        return reply;
    } catch (const std::exception &e) {
        // The card in memory goes back to what the image holds.
        imageText_.clear();
        refreshImage(Compare::Content);
        return failure(WriteBackFailed, std::string(kWriteBackFailed) + e.what());
    }
}

void Simulator::refresh()
{
    if (!config_.cardPath.empty())
        refreshImage();
    if (!config_.faultsPath.empty())
        refreshFaults();
}

void Simulator::refreshImage(Compare compare)
{
    const FileStamp now = stampOf(config_.cardPath);
    if (compare == Compare::Stamp && imageStamp_ && *imageStamp_ == now)
        return;
    try {
        FileContent content = readRegularFile(config_.cardPath, "卡片映像");
        imageStamp_ = content.stamp;
        if (image_ && content.text == imageText_)
            return;
        CardImage image = parseImageFile(content.text, config_.cardPath);
        imageText_ = std::move(content.text);
        imageError_.clear();
        adopt(std::move(image));
    } catch (const std::exception &e) {
        imageStamp_ = now;
        image_.reset();
        imageText_.clear();
        imageError_ = std::string("卡片映像错误: ") + e.what();
    }
}

void Simulator::adopt(CardImage image)
{
    // The same card, changed by another process or by an editor: the reader
    // keeps its handles; a card in another slot is a card moved.
    if (image_) {
        moveCard(image.card.slot);
        if (image.pinPad != image_->pinPad)
            pinPadPosition_ = 0;
    }
    Json rules = image.document.contains("faults") ? image.document.at("faults") : Json();
    image_ = std::move(image);
    if (rules != imageRules_) {
        imageRules_ = std::move(rules);
        rebuildFaults();
    }
}

void Simulator::refreshFaults()
{
    const FileStamp now = stampOf(config_.faultsPath);
    if (faultsStamp_ && *faultsStamp_ == now)
        return;
    faultsStamp_ = now;
    fileRules_ = Json();
    faultsFileError_.clear();
    try {
        const FileContent content = readRegularFile(config_.faultsPath, "故障配置");
        faultsStamp_ = content.stamp;
        try {
            fileRules_ = faultRules(parseJson(content.text));
        } catch (const CardImageError &e) {
            throw CardImageError(printable(config_.faultsPath) + ": " + e.what());
        }
    } catch (const std::exception &e) {
        faultsFileError_ = e.what();
    }
    rebuildFaults();
}

void Simulator::rebuildFaults()
{
    faults_ = Faults();
    faultsError_.clear();
    if (!faultsFileError_.empty()) {
        faultsError_ = "故障配置错误: " + faultsFileError_;
        return;
    }
    try {
        if (!imageRules_.is_null())
            faults_.add(imageRules_, "faults");
        if (!fileRules_.is_null())
            faults_.add(fileRules_, printable(config_.faultsPath));
    } catch (const std::exception &e) {
        faultsError_ = std::string("故障配置错误: ") + e.what();
    }
}

void Simulator::moveCard(Slot slot)
{
    if (image_->card.slot == slot)
        return;
    image_->card.slot = slot;
    chains_.reset();
    reader_.powerOff(kSeatContact);
    reader_.powerOff(kSeatContactless);
}

Reply Simulator::findCard(int cardType) const
{
    const Slot slot = image_->card.slot;
    switch (cardType) {
    case 1:
        return slot == Slot::Contact ? success() : failure(NoCard, "接触卡座中没有卡片");
    case 2:
        return slot == Slot::Contactless ? success() : failure(NoCard, "非接触感应区没有卡片");
    case 3:
    case 4:
        return slot != Slot::None ? success() : failure(NoCard, "接触卡座和非接触感应区都没有卡片");
    default:
        return failure(BadArgument, "卡类型无效: " + std::to_string(cardType) + "(应为1到4)");
    }
}

Reply Simulator::cardPresent() const
{
    return image_->card.slot != Slot::None ? success() : failure(NoCard, "读卡器中没有卡片");
}

std::optional<std::string> Simulator::nextPinPadEntry()
{
    const std::vector<std::string> &entries = image_->pinPad;
    if (entries.empty())
        return std::nullopt;
    const std::string &entry = entries[std::min(pinPadPosition_, entries.size() - 1)];
    ++pinPadPosition_;
    return entry;
}

Hsm Simulator::hsm() const
{
    return Hsm(image_->card.algorithm, image_->hsmKeys, image_->card.pin.resetValue,
               image_->card.pin.puk);
}

Reply Simulator::handleCheck(std::int64_t handle) const
{
    return reader_.isOpen(handle) ? success() : failure(InvalidHandle, "读卡器句柄无效或未打开");
}

// ---- Direct card functions ----

Reply Simulator::readCardBas(int cardType)
{
    return call("iReadCardBas", TraceArgs().add(cardType), [&]() -> Reply {
        SIM_CHECK(findCard(cardType));
        return success(image_->card.basicInfoText());
    });
}

Reply Simulator::readCard(int cardType, int certificationType, const char *checkInfo,
                          const char *fileAddress)
{
    const TraceArgs args =
        TraceArgs().add(cardType).add(certificationType).add(checkInfo).add(fileAddress);
    // Certification by PIN counts the PIN's tries.
    const Access access = certificationType == 1 ? Access::Changes : Access::Reads;
    return call("iReadCard", args, access, [&]() -> Reply {
        SIM_ARGUMENT(check, checkInfo);
        SIM_ARGUMENT(address, fileAddress);
        SIM_CHECK(findCard(cardType));
        if (certificationType != 1 && certificationType != 2)
            return failure(BadArgument,
                           "认证类型无效: " + std::to_string(certificationType) + "(应为1或2)");
        Card &card = image_->card;
        SIM_CHECK(card.checkCheckInfo(check));
        const Parsed<FileAddress> parsed = parseFileAddress(address);
        if (!parsed.ok())
            return failure(FormatError, parsed.error());
        SIM_CHECK(card.checkAddress(parsed.value()));
        // Certification by PIN asks the PIN pad; by RK key the driver
        // authenticates with the key it holds.
        if (certificationType == 1) {
            const std::optional<std::string> entry = nextPinPadEntry();
            if (!entry)
                return failure(PinPadEmpty, "密码键盘无输入(超时)");
            SIM_CHECK(card.verifyPin(*entry));
        }
        return card.readItems(parsed.value());
    });
}

Reply Simulator::writeCard(int cardType, const char *checkInfo, const char *fileAddress,
                           const char *data)
{
    const TraceArgs args = TraceArgs().add(cardType).add(checkInfo).add(fileAddress).add(data);
    return change("iWriteCard", args, [&]() -> Reply {
        SIM_ARGUMENT(check, checkInfo);
        SIM_ARGUMENT(address, fileAddress);
        SIM_ARGUMENT(values, data);
        SIM_CHECK(findCard(cardType));
        Card &card = image_->card;
        SIM_CHECK(card.checkCheckInfo(check));
        const Parsed<FileAddress> parsedAddress = parseFileAddress(address);
        if (!parsedAddress.ok())
            return failure(FormatError, parsedAddress.error());
        SIM_CHECK(card.checkAddress(parsedAddress.value()));
        const Parsed<WriteData> parsedData = parseWriteData(values);
        if (!parsedData.ok())
            return failure(FormatError, parsedData.error());
        return card.writeItems(parsedAddress.value(), parsedData.value());
    });
}

Reply Simulator::readDebitRecord(int cardType)
{
    return call("iReadDebitRecord", TraceArgs().add(cardType), [&]() -> Reply {
        SIM_CHECK(findCard(cardType));
        return success(image_->card.debitRecordsText());
    });
}

Reply Simulator::doDebit(int cardType, const char *checkInfo, const char *debitInfo)
{
    const TraceArgs args = TraceArgs().add(cardType).add(checkInfo).add(debitInfo);
    return change("iDoDebit", args, [&]() -> Reply {
        SIM_ARGUMENT(check, checkInfo);
        SIM_ARGUMENT(debit, debitInfo);
        SIM_CHECK(findCard(cardType));
        Card &card = image_->card;
        SIM_CHECK(card.checkCheckInfo(check));
        const Parsed<DebitInfo> parsed = parseDebitInfo(debit);
        if (!parsed.ok())
            return failure(FormatError, parsed.error());
        return card.debit(parsed.value());
    });
}

Reply Simulator::verifyPin(int cardType)
{
    return change("iVerifyPIN", TraceArgs().add(cardType), [&]() -> Reply {
        SIM_CHECK(findCard(cardType));
        if (image_->card.pin.blocked())
            return failure(PinBlocked, "PIN已锁定,请解锁");
        const std::optional<std::string> entry = nextPinPadEntry();
        if (!entry)
            return failure(PinPadEmpty, "密码键盘无输入(超时)");
        return image_->card.verifyPin(*entry);
    });
}

Reply Simulator::changePin(int cardType)
{
    return change("iChangePIN", TraceArgs().add(cardType), [&]() -> Reply {
        SIM_CHECK(findCard(cardType));
        if (image_->card.pin.blocked())
            return failure(PinBlocked, "PIN已锁定,请解锁");
        // The PIN pad asks for the old PIN, the new one and the new one again.
        const std::optional<std::string> oldPin = nextPinPadEntry();
        const std::optional<std::string> newPin = nextPinPadEntry();
        const std::optional<std::string> again = nextPinPadEntry();
        if (!oldPin || !newPin || !again)
            return failure(PinPadEmpty, "密码键盘无输入(超时)");
        return image_->card.changePin(*oldPin, *newPin, *again);
    });
}

Reply Simulator::reloadPin(int cardType, const char *checkInfo)
{
    const TraceArgs args = TraceArgs().add(cardType).add(checkInfo);
    return change("iReloadPIN", args, [&]() -> Reply {
        SIM_ARGUMENT(check, checkInfo);
        SIM_CHECK(findCard(cardType));
        SIM_CHECK(image_->card.checkCheckInfo(check));
        return image_->card.reloadPin(image_->card.pin.resetValue);
    });
}

Reply Simulator::unblockPin(int cardType, const char *checkInfo)
{
    const TraceArgs args = TraceArgs().add(cardType).add(checkInfo);
    return change("iUnblockPIN", args, [&]() -> Reply {
        SIM_ARGUMENT(check, checkInfo);
        SIM_CHECK(findCard(cardType));
        SIM_CHECK(image_->card.checkCheckInfo(check));
        return image_->card.unblockPin();
    });
}

// ---- Step-by-step functions ----

Reply Simulator::readCardBasStep1(int cardType)
{
    return call("iReadCardBas_HSM_Step1", TraceArgs().add(cardType), [&]() -> Reply {
        SIM_CHECK(findCard(cardType));
        return chains_.basicInfoStep1(image_->card);
    });
}

Reply Simulator::readCardBasStep1ToStep2(const char *hsm1Data)
{
    return call("iReadCardBas_HSM_Step1tostep2", TraceArgs().add(hsm1Data), [&]() -> Reply {
        SIM_ARGUMENT(input, hsm1Data);
        return hsm().basicInfoAuth(input);
    });
}

Reply Simulator::readCardBasStep2(const char *authenticationData)
{
    return call("iReadCardBas_HSM_Step2", TraceArgs().add(authenticationData), [&]() -> Reply {
        SIM_ARGUMENT(input, authenticationData);
        SIM_CHECK(cardPresent());
        return chains_.basicInfoStep2(image_->card, input);
    });
}

Reply Simulator::readCardStep1(int cardType, const char *checkInfo, const char *fileAddress)
{
    const TraceArgs args = TraceArgs().add(cardType).add(checkInfo).add(fileAddress);
    return call("iReadCard_HSM_Step1", args, [&]() -> Reply {
        SIM_ARGUMENT(check, checkInfo);
        SIM_ARGUMENT(address, fileAddress);
        SIM_CHECK(findCard(cardType));
        return chains_.readCardStep1(image_->card, check, address);
    });
}

Reply Simulator::readCardStep1ToStep2(const char *hsm1Result)
{
    return call("iReadCard_HSM_Step1tostep2", TraceArgs().add(hsm1Result), [&]() -> Reply {
        SIM_ARGUMENT(input, hsm1Result);
        return hsm().readCardAuth(input);
    });
}

Reply Simulator::readCardStep2(const char *authenticationData)
{
    return call("iReadCard_HSM_Step2", TraceArgs().add(authenticationData), [&]() -> Reply {
        SIM_ARGUMENT(input, authenticationData);
        SIM_CHECK(cardPresent());
        return chains_.readCardStep2(image_->card, input);
    });
}

Reply Simulator::writeCardStep1(int cardType, const char *checkInfo, const char *fileAddress)
{
    const TraceArgs args = TraceArgs().add(cardType).add(checkInfo).add(fileAddress);
    return call("iWriteCard_HSM_Step1", args, [&]() -> Reply {
        SIM_ARGUMENT(check, checkInfo);
        SIM_ARGUMENT(address, fileAddress);
        SIM_CHECK(findCard(cardType));
        return chains_.writeCardStep1(image_->card, check, address);
    });
}

Reply Simulator::writeCardStep1ToStep2(const char *hsm1Result)
{
    return call("iWriteCard_HSM_Step1tostep2", TraceArgs().add(hsm1Result), [&]() -> Reply {
        SIM_ARGUMENT(input, hsm1Result);
        return hsm().writeCardAuth(input);
    });
}

Reply Simulator::writeCardStep2(const char *authenticationData, const char *data)
{
    const TraceArgs args = TraceArgs().add(authenticationData).add(data);
    return change("iWriteCard_HSM_Step2", args, [&]() -> Reply {
        SIM_ARGUMENT(input, authenticationData);
        SIM_ARGUMENT(values, data);
        SIM_CHECK(cardPresent());
        return chains_.writeCardStep2(image_->card, input, values);
    });
}

Reply Simulator::doDebitStep1(int cardType, const char *checkInfo, const char *debitInfo)
{
    const TraceArgs args = TraceArgs().add(cardType).add(checkInfo).add(debitInfo);
    return call("iDoDebit_HSM_Step1", args, [&]() -> Reply {
        SIM_ARGUMENT(check, checkInfo);
        SIM_ARGUMENT(debit, debitInfo);
        SIM_CHECK(findCard(cardType));
        return chains_.debitStep1(image_->card, check, debit);
    });
}

Reply Simulator::doDebitStep1ToStep2(const char *hsm1Result)
{
    return call("iDoDebit_HSM_Step1toStep2", TraceArgs().add(hsm1Result), [&]() -> Reply {
        SIM_ARGUMENT(input, hsm1Result);
        return hsm().debitMac(input);
    });
}

Reply Simulator::doDebitStep2(const char *macData)
{
    return change("iDoDebit_HSM_Step2", TraceArgs().add(macData), [&]() -> Reply {
        SIM_ARGUMENT(input, macData);
        SIM_CHECK(cardPresent());
        return chains_.debitStep2(image_->card, input);
    });
}

Reply Simulator::reloadPinStep1(int cardType, const char *checkInfo)
{
    const TraceArgs args = TraceArgs().add(cardType).add(checkInfo);
    return call("iReloadPIN_HSM_Step1", args, [&]() -> Reply {
        SIM_ARGUMENT(check, checkInfo);
        SIM_CHECK(findCard(cardType));
        return chains_.reloadPinStep1(image_->card, check);
    });
}

Reply Simulator::reloadPinStep1ToStep2(const char *hsm1Data)
{
    return call("iReloadPIN_HSM_Step1tostep2", TraceArgs().add(hsm1Data), [&]() -> Reply {
        SIM_ARGUMENT(input, hsm1Data);
        return hsm().pukAuth(input);
    });
}

Reply Simulator::reloadPinStep2(const char *authenticationData)
{
    return call("iReloadPIN_HSM_Step2", TraceArgs().add(authenticationData), [&]() -> Reply {
        SIM_ARGUMENT(input, authenticationData);
        SIM_CHECK(cardPresent());
        return chains_.reloadPinStep2(image_->card, input);
    });
}

Reply Simulator::reloadPinStep2ToStep3(const char *hsm2Data)
{
    return call("iReloadPIN_HSM_Step2tostep3", TraceArgs().add(hsm2Data), [&]() -> Reply {
        SIM_ARGUMENT(input, hsm2Data);
        return hsm().reloadCommand(input);
    });
}

Reply Simulator::reloadPinStep3(const char *commandData)
{
    return change("iReloadPIN_HSM_Step3", TraceArgs().add(commandData), [&]() -> Reply {
        SIM_ARGUMENT(input, commandData);
        SIM_CHECK(cardPresent());
        return chains_.reloadPinStep3(image_->card, input);
    });
}

Reply Simulator::unblockPinStep1(int cardType, const char *checkInfo)
{
    const TraceArgs args = TraceArgs().add(cardType).add(checkInfo);
    return call("iUnblockPIN_HSM_Step1", args, [&]() -> Reply {
        SIM_ARGUMENT(check, checkInfo);
        SIM_CHECK(findCard(cardType));
        return chains_.unblockPinStep1(image_->card, check);
    });
}

Reply Simulator::unblockPinStep1ToStep2(const char *hsm1Data)
{
    return call("iUnblockPIN_HSM_Step1tostep2", TraceArgs().add(hsm1Data), [&]() -> Reply {
        SIM_ARGUMENT(input, hsm1Data);
        return hsm().pukAuth(input);
    });
}

Reply Simulator::unblockPinStep2(const char *authenticationData)
{
    return call("iUnblockPIN_HSM_Step2", TraceArgs().add(authenticationData), [&]() -> Reply {
        SIM_ARGUMENT(input, authenticationData);
        SIM_CHECK(cardPresent());
        return chains_.unblockPinStep2(image_->card, input);
    });
}

Reply Simulator::unblockPinStep2ToStep3(const char *hsm2Data)
{
    return call("iUnblockPIN_HSM_Step2tostep3", TraceArgs().add(hsm2Data), [&]() -> Reply {
        SIM_ARGUMENT(input, hsm2Data);
        return hsm().unblockCommand(input);
    });
}

Reply Simulator::unblockPinStep3(const char *commandData)
{
    return change("iUnblockPIN_HSM_Step3", TraceArgs().add(commandData), [&]() -> Reply {
        SIM_ARGUMENT(input, commandData);
        SIM_CHECK(cardPresent());
        return chains_.unblockPinStep3(image_->card, input);
    });
}

// ---- Reader functions ----

Reply Simulator::readerOpen(const char *deviceName)
{
    TraceArgs args;
    if (deviceName == nullptr ||
        strnlen(deviceName, SSCARD_DEVICE_NAME_SIZE) < SSCARD_DEVICE_NAME_SIZE)
        args.add(deviceName);
    return call("ICC_Reader_Open", args, [&]() -> Reply {
        if (deviceName == nullptr)
            return failure(BadArgument, "设备名为空指针");
        const std::size_t length = strnlen(deviceName, SSCARD_DEVICE_NAME_SIZE);
        if (length == SSCARD_DEVICE_NAME_SIZE)
            return failure(BadArgument, "设备名过长");
        const std::string_view name(deviceName, length);
        if (name != "AUTO" && name != image_->reader.name)
            return failure(NoDevice, "没有这个读卡器: " + printable(name));
        const std::int64_t handle = reader_.open();
        if (handle > INT_MAX)
            return failure(InternalError, "读卡器句柄已用完");
        return {static_cast<int>(handle), image_->reader.name};
    });
}

Reply Simulator::readerClose(std::int64_t handle)
{
    return call("ICC_Reader_Close", TraceArgs().add(handle), [&]() -> Reply {
        if (!reader_.close(handle))
            return failure(InvalidHandle, "读卡器句柄无效或未打开");
        return success();
    });
}

Reply Simulator::readerLibinfo()
{
    return call("ICC_Reader_Libinfo", TraceArgs(), [&]() -> Reply {
        return success(std::string("SSCardDriver simulator 1.0 (") + OPENSSL_VERSION_TEXT + ")");
    });
}

Reply Simulator::readerVersion(std::int64_t handle)
{
    return call("ICC_Reader_Version", TraceArgs().add(handle), [&]() -> Reply {
        SIM_CHECK(handleCheck(handle));
        return success(image_->reader.version);
    });
}

Reply Simulator::readerDeviceId(std::int64_t handle)
{
    return call("ICC_Reader_GetDevID", TraceArgs().add(handle), [&]() -> Reply {
        SIM_CHECK(handleCheck(handle));
        return success(image_->reader.deviceId);
    });
}

Reply Simulator::readerPassword(std::int64_t handle, int promptMode, int maxLength,
                                int timeoutSeconds)
{
    const TraceArgs args =
        TraceArgs().add(handle).add(promptMode).add(maxLength).add(timeoutSeconds);
    return call("ICC_Reader_GetPassword", args, [&]() -> Reply {
        SIM_CHECK(handleCheck(handle));
        if (maxLength < 1)
            return failure(BadArgument, "最大长度无效: " + std::to_string(maxLength));
        const std::optional<std::string> entry = nextPinPadEntry();
        if (!entry)
            return failure(PinPadEmpty, "密码键盘无输入(超时)");
        return success(std::string(utf8::prefix(*entry, static_cast<std::size_t>(maxLength))));
    });
}

Reply Simulator::readerStatus(std::int64_t handle, int seat)
{
    const TraceArgs args = TraceArgs().add(handle).add(seat);
    return call("ICC_Reader_GetStatus", args, [&]() -> Reply {
        SIM_CHECK(handleCheck(handle));
        if (!Reader::isSeat(seat))
            return failure(InvalidSeat, "卡座无效");
        return {reader_.status(seat, image_->card, image_->reader), std::string()};
    });
}

Reply Simulator::readerPowerOn(std::int64_t handle, int seat)
{
    const TraceArgs args = TraceArgs().add(handle).add(seat);
    return call("ICC_Reader_PowerOn", args, [&]() -> Reply {
        SIM_CHECK(handleCheck(handle));
        if (!Reader::isSeat(seat))
            return failure(InvalidSeat, "卡座无效");
        const Bytes atr = reader_.powerOn(seat, image_->card, image_->reader);
        if (atr.empty())
            return failure(NoCard, "卡座中没有卡片");
        if (seat <= kSeatContactless)
            chains_.reset();
        return {static_cast<int>(atr.size()), std::string(atr.begin(), atr.end())};
    });
}

Reply Simulator::readerPowerOff(std::int64_t handle, int seat)
{
    const TraceArgs args = TraceArgs().add(handle).add(seat);
    return call("ICC_Reader_PowerOff", args, [&]() -> Reply {
        SIM_CHECK(handleCheck(handle));
        if (!Reader::isSeat(seat))
            return failure(InvalidSeat, "卡座无效");
        if (!Reader::occupied(seat, image_->card, image_->reader))
            return failure(NoCard, "卡座中没有卡片");
        reader_.powerOff(seat);
        if (seat <= kSeatContactless)
            chains_.reset();
        return success();
    });
}

Reply Simulator::readerApplication(std::int64_t handle, int seat, std::int64_t length,
                                   const unsigned char *command)
{
    TraceArgs args;
    args.add(handle).add(seat).add(length);
    const bool usable = command != nullptr && length >= 0 && length <= kMaxCommand;
    if (usable)
        args.apdu(Bytes(command, command + length));
    // VERIFY counts the PIN's tries on the card.
    const Access access =
        usable && length >= 2 && command[1] == 0x20 ? Access::Changes : Access::Reads;
    return call("ICC_Reader_Application", args, access, [&]() -> Reply {
        SIM_CHECK(handleCheck(handle));
        if (!Reader::isSeat(seat))
            return failure(InvalidSeat, "卡座无效");
        if (!usable)
            return failure(BadArgument, "命令为空指针或长度无效");
        if (!Reader::occupied(seat, image_->card, image_->reader))
            return failure(NoCard, "卡座中没有卡片");
        if (!reader_.powered(seat))
            return failure(NotPowered, "卡片未上电");
        const Bytes response =
            reader_.exchange(seat, image_->card, Bytes(command, command + length));
        return {static_cast<int>(response.size()), std::string(response.begin(), response.end())};
    });
}

std::shared_ptr<Simulator> driver()
{
    static std::mutex mutex;
    static std::shared_ptr<Simulator> current;
    std::lock_guard<std::mutex> lock(mutex);
    Config config{environment(kCardVariable), environment(kFaultsVariable),
                  environment(kTraceVariable)};
    if (!current || current->config().cardPath != config.cardPath ||
        current->config().faultsPath != config.faultsPath)
        current = std::make_shared<Simulator>(config);
    else if (current->config().tracePath != config.tracePath)
        current->setTracePath(config.tracePath);
    return current;
}

} // namespace sim
