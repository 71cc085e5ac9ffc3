// The C entry points of libSSCardDriver.so: each hands its arguments to the
// process-wide simulator and copies the answer into the caller's buffer,
// never past the size the interface documents.

#include "SSCardDriver.h"

#include "simulator.h"

#include <cstring>

namespace {

// Copies a reply's text into a caller's buffer of size bytes.  A result that
// does not fit fails, since a cut one would read as complete; a message is
// cut at a UTF-8 boundary.  written receives the bytes copied.
int text(const sim::Reply &reply, bool succeeded, char *buffer, std::size_t size,
         std::size_t *written = nullptr)
{
    if (succeeded && reply.text.size() >= size) {
        const std::string message = "结果过长(" + std::to_string(reply.text.size()) +
                                    "字节),超出缓冲区(最多" + std::to_string(size - 1) + "字节)";
        const std::size_t count = sim::copyText(message, buffer, size);
        if (written != nullptr)
            *written = count;
        return sim::AnswerTooLong;
    }
    const std::size_t count = sim::copyText(reply.text, buffer, size);
    if (written != nullptr)
        *written = count;
    return reply.status;
}

int answer(char *out, const sim::Reply &reply)
{
    return text(reply, reply.ok(), out, SSCARD_OUT_SIZE);
}

int info(char *buffer, const sim::Reply &reply)
{
    return text(reply, reply.ok(), buffer, SSCARD_INFO_SIZE);
}

// Bytes answers (ATR, APDU response) are copied only on success, and only
// whole.
int bytes(unsigned char *buffer, std::size_t size, const sim::Reply &reply)
{
    if (reply.status <= 0)
        return reply.status;
    if (buffer == nullptr)
        return sim::BadArgument;
    if (reply.text.size() > size)
        return sim::AnswerTooLong;
    std::memcpy(buffer, reply.text.data(), reply.text.size());
    return reply.status;
}

// Never lets an exception cross into C.
template <typename F> int guarded(F f)
{
    try {
        return f();
    } catch (...) {
        return sim::InternalError;
    }
}

} // namespace

extern "C" {

int iReadCardBas(int cardType, char *out)
{
    return guarded([&] { return answer(out, sim::driver()->readCardBas(cardType)); });
}

int iReadCard(int cardType, int certificationType, const char *checkInfo, const char *fileAddress,
              char *out)
{
    return guarded([&] {
        return answer(out,
                      sim::driver()->readCard(cardType, certificationType, checkInfo, fileAddress));
    });
}

int iWriteCard(int cardType, const char *checkInfo, const char *fileAddress, const char *data,
               char *out)
{
    return guarded([&] {
        return answer(out, sim::driver()->writeCard(cardType, checkInfo, fileAddress, data));
    });
}

int iReadDebitRecord(int cardType, char *out)
{
    return guarded([&] { return answer(out, sim::driver()->readDebitRecord(cardType)); });
}

int iDoDebit(int cardType, const char *checkInfo, const char *debitInfo, char *out)
{
    return guarded(
        [&] { return answer(out, sim::driver()->doDebit(cardType, checkInfo, debitInfo)); });
}

int iVerifyPIN(int cardType, char *out)
{
    return guarded([&] { return answer(out, sim::driver()->verifyPin(cardType)); });
}

int iChangePIN(int cardType, char *out)
{
    return guarded([&] { return answer(out, sim::driver()->changePin(cardType)); });
}

int iReloadPIN(int cardType, const char *checkInfo, char *out)
{
    return guarded([&] { return answer(out, sim::driver()->reloadPin(cardType, checkInfo)); });
}

int iUnblockPIN(int cardType, const char *checkInfo, char *out)
{
    return guarded([&] { return answer(out, sim::driver()->unblockPin(cardType, checkInfo)); });
}

int iReadCardBas_HSM_Step1(int cardType, char *out)
{
    return guarded([&] { return answer(out, sim::driver()->readCardBasStep1(cardType)); });
}

int iReadCardBas_HSM_Step1tostep2(const char *hsm1Data, char *out)
{
    return guarded([&] { return answer(out, sim::driver()->readCardBasStep1ToStep2(hsm1Data)); });
}

int iReadCardBas_HSM_Step2(const char *authenticationData, char *out)
{
    return guarded(
        [&] { return answer(out, sim::driver()->readCardBasStep2(authenticationData)); });
}

int iReadCard_HSM_Step1(int cardType, const char *checkInfo, const char *fileAddress, char *out)
{
    return guarded([&] {
        return answer(out, sim::driver()->readCardStep1(cardType, checkInfo, fileAddress));
    });
}

int iReadCard_HSM_Step1tostep2(const char *hsm1Result, char *out)
{
    return guarded([&] { return answer(out, sim::driver()->readCardStep1ToStep2(hsm1Result)); });
}

int iReadCard_HSM_Step2(const char *authenticationData, char *out)
{
    return guarded([&] { return answer(out, sim::driver()->readCardStep2(authenticationData)); });
}

int iWriteCard_HSM_Step1(int cardType, const char *checkInfo, const char *fileAddress, char *out)
{
    return guarded([&] {
        return answer(out, sim::driver()->writeCardStep1(cardType, checkInfo, fileAddress));
    });
}

int iWriteCard_HSM_Step1tostep2(const char *hsm1Result, char *out)
{
    return guarded([&] { return answer(out, sim::driver()->writeCardStep1ToStep2(hsm1Result)); });
}

int iWriteCard_HSM_Step2(const char *authenticationData, const char *data, char *out)
{
    return guarded(
        [&] { return answer(out, sim::driver()->writeCardStep2(authenticationData, data)); });
}

int iDoDebit_HSM_Step1(int cardType, const char *checkInfo, const char *debitInfo, char *out)
{
    return guarded(
        [&] { return answer(out, sim::driver()->doDebitStep1(cardType, checkInfo, debitInfo)); });
}

int iDoDebit_HSM_Step1toStep2(const char *hsm1Result, char *out)
{
    return guarded([&] { return answer(out, sim::driver()->doDebitStep1ToStep2(hsm1Result)); });
}

int iDoDebit_HSM_Step2(const char *macData, char *out)
{
    return guarded([&] { return answer(out, sim::driver()->doDebitStep2(macData)); });
}

int iReloadPIN_HSM_Step1(int cardType, const char *checkInfo, char *out)
{
    return guarded([&] { return answer(out, sim::driver()->reloadPinStep1(cardType, checkInfo)); });
}

int iReloadPIN_HSM_Step1tostep2(const char *hsm1Data, char *out)
{
    return guarded([&] { return answer(out, sim::driver()->reloadPinStep1ToStep2(hsm1Data)); });
}

int iReloadPIN_HSM_Step2(const char *authenticationData, char *out)
{
    return guarded([&] { return answer(out, sim::driver()->reloadPinStep2(authenticationData)); });
}

int iReloadPIN_HSM_Step2tostep3(const char *hsm2Data, char *out)
{
    return guarded([&] { return answer(out, sim::driver()->reloadPinStep2ToStep3(hsm2Data)); });
}

int iReloadPIN_HSM_Step3(const char *commandData, char *out)
{
    return guarded([&] { return answer(out, sim::driver()->reloadPinStep3(commandData)); });
}

int iUnblockPIN_HSM_Step1(int cardType, const char *checkInfo, char *out)
{
    return guarded(
        [&] { return answer(out, sim::driver()->unblockPinStep1(cardType, checkInfo)); });
}

int iUnblockPIN_HSM_Step1tostep2(const char *hsm1Data, char *out)
{
    return guarded([&] { return answer(out, sim::driver()->unblockPinStep1ToStep2(hsm1Data)); });
}

int iUnblockPIN_HSM_Step2(const char *authenticationData, char *out)
{
    return guarded([&] { return answer(out, sim::driver()->unblockPinStep2(authenticationData)); });
}

int iUnblockPIN_HSM_Step2tostep3(const char *hsm2Data, char *out)
{
    return guarded([&] { return answer(out, sim::driver()->unblockPinStep2ToStep3(hsm2Data)); });
}

int iUnblockPIN_HSM_Step3(const char *commandData, char *out)
{
    return guarded([&] { return answer(out, sim::driver()->unblockPinStep3(commandData)); });
}

int ICC_Reader_Open(char *deviceName)
{
    return guarded([&] {
        const sim::Reply reply = sim::driver()->readerOpen(deviceName);
        // The image keeps the reader's name within the buffer.
        if (reply.status > 0)
            sim::copyText(reply.text, deviceName, SSCARD_DEVICE_NAME_SIZE);
        return reply.status;
    });
}

int ICC_Reader_Close(int64_t readerHandle)
{
    return guarded([&] { return sim::driver()->readerClose(readerHandle).status; });
}

int ICC_Reader_Libinfo(char *info)
{
    return guarded([&] { return ::info(info, sim::driver()->readerLibinfo()); });
}

int ICC_Reader_Version(int64_t readerHandle, int *versionLength, char *version)
{
    return guarded([&] {
        const sim::Reply reply = sim::driver()->readerVersion(readerHandle);
        std::size_t written = 0;
        const int status = text(reply, reply.ok(), version, SSCARD_INFO_SIZE, &written);
        if (versionLength != nullptr)
            *versionLength = static_cast<int>(written);
        return status;
    });
}

int ICC_Reader_GetDevID(int64_t readerHandle, char *deviceId)
{
    return guarded([&] { return info(deviceId, sim::driver()->readerDeviceId(readerHandle)); });
}

int ICC_Reader_GetPassword(int64_t readerHandle, int promptMode, int maxLength, int timeoutSeconds,
                           char *password)
{
    return guarded([&] {
        const sim::Reply reply =
            sim::driver()->readerPassword(readerHandle, promptMode, maxLength, timeoutSeconds);
        return info(password, reply);
    });
}

int ICC_Reader_GetStatus(int64_t readerHandle, uint8_t cardSeat)
{
    return guarded([&] { return sim::driver()->readerStatus(readerHandle, cardSeat).status; });
}

int ICC_Reader_PowerOn(int64_t readerHandle, uint8_t cardSeat, unsigned char *atr)
{
    return guarded([&] {
        return bytes(atr, SSCARD_ATR_SIZE, sim::driver()->readerPowerOn(readerHandle, cardSeat));
    });
}

int ICC_Reader_PowerOff(int64_t readerHandle, uint8_t cardSeat)
{
    return guarded([&] { return sim::driver()->readerPowerOff(readerHandle, cardSeat).status; });
}

int ICC_Reader_Application(int64_t readerHandle, uint8_t cardSeat, int64_t commandLength,
                           const unsigned char *command, unsigned char *response)
{
    return guarded([&] {
        return bytes(
            response, SSCARD_RESPONSE_SIZE,
            sim::driver()->readerApplication(readerHandle, cardSeat, commandLength, command));
    });
}

} // extern "C"
