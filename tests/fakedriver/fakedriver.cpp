/*
 * Defines the driver's C functions so that a caller linked against them gets scripted answers
 * instead of reaching a reader. Each function turns its arguments into variants and passes them
 * with its own name to answer(), which logs the call, picks a reply, runs the hook and fills the
 * output buffer. Tests script replies under that same name beforehand and inspect the log
 * afterwards. Everything sits in one process-wide state without a lock, so a test has to call
 * reset() to be rid of an earlier test's scripts, log and hook.
 */
#include "fakedriver.h"

#include "SSCardDriver.h"

#include <QHash>
#include <QQueue>

#include <algorithm>
#include <cstring>

namespace FakeDriver {

namespace {

// The defaults are also the reply for a function nobody scripted: status 0 and an empty output.
struct Answer
{
    int status = 0;
    QByteArray output;
};

struct State
{
    QVector<Call> calls;
    // Standing replies, given again on each call once the function's queue is empty.
    QHash<QByteArray, Answer> answers;
    // Replies used once each, in the order they were queued, and ahead of any standing reply.
    QHash<QByteArray, QQueue<Answer>> queued;
    // Runs inside each driver call when set. It lets a test act, or look at its own objects, while
    // the caller is still waiting for the driver.
    std::function<void(const QByteArray &)> duringCall;
};

State &state()
{
    // Built on first use, so it is ready even if a driver function is called while other static
    // objects are still being set up.
    static State instance;
    return instance;
}

// Keeps a null pointer, logged as an invalid variant, apart from an empty string. The bytes are
// copied, so the log stays correct after the caller reuses or frees its buffer.
QVariant text(const char *value)
{
    return value == nullptr ? QVariant() : QVariant(QByteArray(value));
}

// Records the call and writes the scripted output, bounded by the buffer's
// size and terminated when there is room: a test can script an answer that
// fills the buffer with no terminator at all.
int answer(const char *function, QVariantList arguments, void *out, std::size_t outSize)
{
    State &s = state();
    // Logged before the hook runs, so the hook already finds the current call at the end of the
    // list.
    s.calls.append({function, std::move(arguments)});
    QQueue<Answer> &queue = s.queued[function];
    // Copied out before the hook runs. A reply scripted by the hook therefore applies to the next
    // call, not to this one.
    const Answer reply = queue.isEmpty() ? s.answers.value(function) : queue.dequeue();
    if (s.duringCall)
        s.duringCall(function);
    if (out != nullptr && outSize > 0) {
        // With room for 4 bytes, "abcdef" is cut to "abcd" and gets no terminator, while "ab" is
        // followed by a zero at index 2.
        const std::size_t length = std::min<std::size_t>(reply.output.size(), outSize);
        std::memcpy(out, reply.output.constData(), length);
        if (length < outSize)
            static_cast<char *>(out)[length] = '\0';
    }
    return reply.status;
}

// For the card functions, whose text buffers are taken to hold SSCARD_OUT_SIZE bytes. A caller's
// buffer must be at least that large, since a long scripted reply fills it to the end.
int answer(const char *function, QVariantList arguments, char *out)
{
    return answer(function, std::move(arguments), out, SSCARD_OUT_SIZE);
}

int answerNoOutput(const char *function, QVariantList arguments)
{
    return answer(function, std::move(arguments), nullptr, 0);
}

} // namespace

void reset()
{
    // Assigning a fresh state clears the log, both kinds of replies and the hook together.
    state() = State();
}

void setAnswer(const QByteArray &function, int status, const QByteArray &output)
{
    // Replaces an earlier standing reply for the same function but leaves its queued ones, which
    // still come first.
    state().answers.insert(function, {status, output});
}

void queueAnswer(const QByteArray &function, int status, const QByteArray &output)
{
    // With two replies queued and one standing, calls one and two take the queued ones and call
    // three onwards the standing one.
    state().queued[function].enqueue({status, output});
}

void setDuringCall(std::function<void(const QByteArray &function)> duringCall)
{
    // Passing an empty function removes the hook.
    state().duringCall = std::move(duringCall);
}

QVector<Call> calls()
{
    // Returns a copy, so later driver calls do not change the list a test is holding.
    return state().calls;
}

// Keeps the order of the calls. The name must match exactly, including case.
QVector<Call> callsTo(const QByteArray &function)
{
    QVector<Call> matching;
    for (const Call &call : state().calls) {
        if (call.function == function)
            matching.append(call);
    }
    return matching;
}

} // namespace FakeDriver

using FakeDriver::answer;
using FakeDriver::answerNoOutput;
using FakeDriver::text;

extern "C" {

int iReadCardBas(int cardType, char *out)
{
    // __func__ yields the plain function name, which is thus the key for scripting and for the
    // log. Renaming a function changes the key its tests must use.
    return answer(__func__, {cardType}, out);
}

int iReadCard(int cardType, int certificationType, const char *checkInfo, const char *fileAddress,
              char *out)
{
    // Arguments are logged in the order of the signature, without the output buffer, so a test can
    // compare the list position by position.
    return answer(__func__, {cardType, certificationType, text(checkInfo), text(fileAddress)}, out);
}

int iWriteCard(int cardType, const char *checkInfo, const char *fileAddress, const char *data,
               char *out)
{
    return answer(__func__, {cardType, text(checkInfo), text(fileAddress), text(data)}, out);
}

int iReadDebitRecord(int cardType, char *out)
{
    return answer(__func__, {cardType}, out);
}

int iDoDebit(int cardType, const char *checkInfo, const char *debitInfo, char *out)
{
    return answer(__func__, {cardType, text(checkInfo), text(debitInfo)}, out);
}

int iVerifyPIN(int cardType, char *out)
{
    return answer(__func__, {cardType}, out);
}

int iChangePIN(int cardType, char *out)
{
    return answer(__func__, {cardType}, out);
}

int iReloadPIN(int cardType, const char *checkInfo, char *out)
{
    return answer(__func__, {cardType, text(checkInfo)}, out);
}

int iUnblockPIN(int cardType, const char *checkInfo, char *out)
{
    return answer(__func__, {cardType, text(checkInfo)}, out);
}

int iReadCardBas_HSM_Step1(int cardType, char *out)
{
    return answer(__func__, {cardType}, out);
}

int iReadCardBas_HSM_Step1tostep2(const char *hsm1Data, char *out)
{
    return answer(__func__, {text(hsm1Data)}, out);
}

int iReadCardBas_HSM_Step2(const char *authenticationData, char *out)
{
    return answer(__func__, {text(authenticationData)}, out);
}

int iReadCard_HSM_Step1(int cardType, const char *checkInfo, const char *fileAddress, char *out)
{
    return answer(__func__, {cardType, text(checkInfo), text(fileAddress)}, out);
}

int iReadCard_HSM_Step1tostep2(const char *hsm1Result, char *out)
{
    return answer(__func__, {text(hsm1Result)}, out);
}

int iReadCard_HSM_Step2(const char *authenticationData, char *out)
{
    return answer(__func__, {text(authenticationData)}, out);
}

int iWriteCard_HSM_Step1(int cardType, const char *checkInfo, const char *fileAddress, char *out)
{
    return answer(__func__, {cardType, text(checkInfo), text(fileAddress)}, out);
}

int iWriteCard_HSM_Step1tostep2(const char *hsm1Result, char *out)
{
    return answer(__func__, {text(hsm1Result)}, out);
}

int iWriteCard_HSM_Step2(const char *authenticationData, const char *data, char *out)
{
    return answer(__func__, {text(authenticationData), text(data)}, out);
}

int iDoDebit_HSM_Step1(int cardType, const char *checkInfo, const char *debitInfo, char *out)
{
    return answer(__func__, {cardType, text(checkInfo), text(debitInfo)}, out);
}

int iDoDebit_HSM_Step1toStep2(const char *hsm1Result, char *out)
{
    // The key here is spelled with a capital S in "toStep2", unlike the other calculation steps,
    // and a script under the lower-case form would not be found.
    return answer(__func__, {text(hsm1Result)}, out);
}

int iDoDebit_HSM_Step2(const char *macData, char *out)
{
    return answer(__func__, {text(macData)}, out);
}

int iReloadPIN_HSM_Step1(int cardType, const char *checkInfo, char *out)
{
    return answer(__func__, {cardType, text(checkInfo)}, out);
}

int iReloadPIN_HSM_Step1tostep2(const char *hsm1Data, char *out)
{
    return answer(__func__, {text(hsm1Data)}, out);
}

int iReloadPIN_HSM_Step2(const char *authenticationData, char *out)
{
    return answer(__func__, {text(authenticationData)}, out);
}

int iReloadPIN_HSM_Step2tostep3(const char *hsm2Data, char *out)
{
    return answer(__func__, {text(hsm2Data)}, out);
}

int iReloadPIN_HSM_Step3(const char *commandData, char *out)
{
    return answer(__func__, {text(commandData)}, out);
}

int iUnblockPIN_HSM_Step1(int cardType, const char *checkInfo, char *out)
{
    return answer(__func__, {cardType, text(checkInfo)}, out);
}

int iUnblockPIN_HSM_Step1tostep2(const char *hsm1Data, char *out)
{
    return answer(__func__, {text(hsm1Data)}, out);
}

int iUnblockPIN_HSM_Step2(const char *authenticationData, char *out)
{
    return answer(__func__, {text(authenticationData)}, out);
}

int iUnblockPIN_HSM_Step2tostep3(const char *hsm2Data, char *out)
{
    return answer(__func__, {text(hsm2Data)}, out);
}

int iUnblockPIN_HSM_Step3(const char *commandData, char *out)
{
    return answer(__func__, {text(commandData)}, out);
}

int ICC_Reader_Open(char *deviceName)
{
    // With no output buffer, the scripted status is all the caller receives, so a test sets the
    // result of opening through it.
    return answerNoOutput(__func__, {text(deviceName)});
}

int ICC_Reader_Close(int64_t readerHandle)
{
    // The cast picks one QVariant constructor: int64_t may be a plain long, for which the choice
    // would be ambiguous.
    return answerNoOutput(__func__, {qlonglong(readerHandle)});
}

int ICC_Reader_Libinfo(char *info)
{
    return answer(__func__, {}, info, SSCARD_INFO_SIZE);
}

int ICC_Reader_Version(int64_t readerHandle, int *versionLength, char *version)
{
    // The length is read on entry for the log, with null kept apart from 0. The fake does not
    // write to it.
    const QVariant lengthOnEntry = versionLength == nullptr ? QVariant() : QVariant(*versionLength);
    return answer(__func__, {qlonglong(readerHandle), lengthOnEntry}, version, SSCARD_INFO_SIZE);
}

int ICC_Reader_GetDevID(int64_t readerHandle, char *deviceId)
{
    return answer(__func__, {qlonglong(readerHandle)}, deviceId, SSCARD_INFO_SIZE);
}

int ICC_Reader_GetPassword(int64_t readerHandle, int promptMode, int maxLength, int timeoutSeconds,
                           char *password)
{
    return answer(__func__, {qlonglong(readerHandle), promptMode, maxLength, timeoutSeconds},
                  password, SSCARD_INFO_SIZE);
}

int ICC_Reader_GetStatus(int64_t readerHandle, uint8_t cardSeat)
{
    return answerNoOutput(__func__, {qlonglong(readerHandle), int(cardSeat)});
}

int ICC_Reader_PowerOn(int64_t readerHandle, uint8_t cardSeat, unsigned char *atr)
{
    // The byte buffer goes straight to the general overload with its own size. A shorter reply is
    // still followed by a zero byte, as text is.
    return answer(__func__, {qlonglong(readerHandle), int(cardSeat)}, atr, SSCARD_ATR_SIZE);
}

int ICC_Reader_PowerOff(int64_t readerHandle, uint8_t cardSeat)
{
    return answerNoOutput(__func__, {qlonglong(readerHandle), int(cardSeat)});
}

int ICC_Reader_Application(int64_t readerHandle, uint8_t cardSeat, int64_t commandLength,
                           const unsigned char *command, unsigned char *response)
{
    // Copies the command so that it outlives the caller's buffer. A null pointer or a length of 0
    // or less gives an empty array instead of a read, and the raw length is logged beside it, so
    // -1 still shows as -1.
    const QByteArray commandBytes =
        command == nullptr || commandLength <= 0
            ? QByteArray()
            : QByteArray(reinterpret_cast<const char *>(command), static_cast<int>(commandLength));
    return answer(__func__,
                  {qlonglong(readerHandle), int(cardSeat), qlonglong(commandLength), commandBytes},
                  response, SSCARD_RESPONSE_SIZE);
}

} // extern "C"
