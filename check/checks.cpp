#include "checks.h"

#include "callrecord.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>

namespace sscard::check {

using contract::Id;

namespace {

// The file every social-security card holds, with all its items.
constexpr const char *kFileAddress = "SSSEEF06|08|09|0A|0B|0C|0D|$";
constexpr std::size_t kFileAddressItems = 6;
// The identification code and the card number, in the order of the check
// information.
constexpr const char *kCardFileAddress = "SSSEEF05|01|07|$";
// Certification types: the PIN from the PIN pad, or the driver's own key.
constexpr int kPinCertification = 1;
constexpr int kRkKey = 2;
// GetPassword's prompt mode, longest entry and seconds, as the bench sends them.
constexpr int kPinPrompt = 1;
constexpr int kPinMaxLength = 12;
constexpr int kPinSeconds = 30;
constexpr std::chrono::milliseconds kPersonLimit{60000};
const std::vector<std::uint8_t> kAllSeats = {1, 2, 17, 18, 19, 20};
const unsigned char kSelectMasterFile[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};

struct CheckFailed
{
    std::string reason;
};

std::string hex(const std::vector<unsigned char> &bytes)
{
    return contract::Value::hex(bytes.data(), bytes.size()).text;
}

std::string slotStateText(int state)
{
    switch (state) {
    case 0:
        return "powered";
    case -1:
        return "wrong card type";
    case -2:
        return "no card";
    case -3:
        return "card not powered";
    case -4:
        return "card does not answer";
    default:
        return "failure";
    }
}

std::string debitTime()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
    return text;
}

std::string debitInformation()
{
    return "0.01|0.01|" + debitTime() + "|";
}

// The values a read answered, as the data that writes them back.
std::string writeBackData(const std::string &values)
{
    const std::string address = kFileAddress;
    return address.substr(0, address.find('|') + 1) + values + "$";
}

std::size_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Three significant digits, in microseconds below a millisecond.
std::string duration(double milliseconds)
{
    std::ostringstream text;
    text.precision(3);
    if (milliseconds < 1)
        text << milliseconds * 1000 << " µs";
    else
        text << milliseconds << " ms";
    return text.str();
}

std::string joined(const std::vector<std::string> &problems)
{
    std::string text;
    for (const std::string &problem : problems)
        text += (text.empty() ? "" : "; ") + problem;
    return text;
}

// A passing check shows the shape of card data, not the cardholder's data
// itself; a failing one shows the answer, as it is what went wrong.
std::string cardData(const Answer &answer)
{
    return std::to_string(barFields(answer.text).size()) + " fields, " +
           std::to_string(answer.text.size()) + " bytes";
}

// ---- symbols: in the loading child, see runner.cpp ----

// ---- answers ----

template <Id I, typename... Inputs> void sameTwice(Context &context, Inputs... inputs)
{
    const std::string name(contract::function(I).name);
    const Answer first = context.must(context.driver.call<I>(inputs...), name);
    const Answer second = context.must(context.driver.call<I>(inputs...), name);
    if (first.text != second.text || first.versionLength != second.versionLength)
        context.fail("first " + first.describe() + ", then " + second.describe());
    context.pass("the same both times: " +
                 (contract::function(I).isCardFunction() ? cardData(first) : first.describe()));
}

void basicInformationTwice(Context &context)
{
    sameTwice<Id::iReadCardBas>(context, context.options.cardType);
}

void versionTwice(Context &context)
{
    sameTwice<Id::ICC_Reader_Version>(context, context.openReader());
}

void deviceIdentifierTwice(Context &context)
{
    sameTwice<Id::ICC_Reader_GetDevID>(context, context.openReader());
}

// ---- reader ----

void openAuto(Context &context)
{
    const Answer open = context.driver.call<Id::ICC_Reader_Open>("AUTO");
    if (!open.succeeded)
        context.fail("ICC_Reader_Open(\"AUTO\") answered " + open.describe());
    context.pass("handle " + std::to_string(open.status) + ", device \"" +
                 contract::printable(open.text) + "\"");
}

void nonEmptyText(Context &context, const Answer &answer)
{
    const std::string name(contract::function(answer.function).name);
    context.must(answer, name);
    if (answer.text.empty())
        context.fail(name + " answered success with an empty text");
    context.pass("\"" + contract::printable(answer.text) + "\"");
}

void libraryInformation(Context &context)
{
    nonEmptyText(context, context.driver.call<Id::ICC_Reader_Libinfo>());
}

void version(Context &context)
{
    const Answer version = context.driver.call<Id::ICC_Reader_Version>(context.openReader());
    context.must(version, "ICC_Reader_Version");
    if (!version.problems.empty())
        context.fail("ICC_Reader_Version: " + joined(version.problems));
    nonEmptyText(context, version);
}

void deviceIdentifier(Context &context)
{
    nonEmptyText(context, context.driver.call<Id::ICC_Reader_GetDevID>(context.openReader()));
}

void seatStatus(Context &context)
{
    const std::int64_t handle = context.openReader();
    std::string states;
    std::string wrong;
    for (const std::uint8_t seat : kAllSeats) {
        const Answer state = context.driver.call<Id::ICC_Reader_GetStatus>(handle, seat);
        const std::string line = std::to_string(seat) + ": " + std::to_string(state.status) + " " +
                                 slotStateText(state.status);
        states += (states.empty() ? "" : ", ") + line;
        if (!state.succeeded)
            wrong += (wrong.empty() ? "" : ", ") + line;
    }
    if (!wrong.empty())
        context.fail("no slot state for seat " + wrong);
    context.pass(states);
}

struct PoweredSeat
{
    std::uint8_t seat;
    Answer atr;
};

// Powers the card's seat on and checks the ATR.
PoweredSeat powerOnChecked(Context &context, std::int64_t handle)
{
    const std::uint8_t seat = context.cardSeat(handle);
    const Answer atr = context.driver.call<Id::ICC_Reader_PowerOn>(handle, seat);
    const std::string asked = "ICC_Reader_PowerOn(seat " + std::to_string(seat) + ")";
    context.must(atr, asked);
    if (atr.bytes[0] != 0x3B && atr.bytes[0] != 0x3F)
        context.fail(asked +
                     " answered an ATR that starts with neither 3B nor 3F: " + hex(atr.bytes));
    return {seat, atr};
}

void powerOn(Context &context)
{
    const PoweredSeat powered = powerOnChecked(context, context.openReader());
    context.pass("seat " + std::to_string(powered.seat) + ", ATR " + powered.atr.describe());
}

void selectMasterFile(Context &context)
{
    const std::int64_t handle = context.openReader();
    const std::uint8_t seat = powerOnChecked(context, handle).seat;
    const Answer response = context.driver.call<Id::ICC_Reader_Application>(
        handle, seat, static_cast<std::int64_t>(sizeof kSelectMasterFile), kSelectMasterFile);
    context.must(response, "ICC_Reader_Application(00A40000023F00)");
    if (response.status < 2)
        context.fail("answered " + std::to_string(response.status) +
                     " byte, less than a status word");
    const std::vector<unsigned char> statusWord(response.bytes.end() - 2, response.bytes.end());
    context.pass("status word " + hex(statusWord) + ", " + std::to_string(response.status) +
                 " bytes");
}

void powerOff(Context &context)
{
    const std::int64_t handle = context.openReader();
    const std::uint8_t seat = powerOnChecked(context, handle).seat;
    context.must(context.driver.call<Id::ICC_Reader_PowerOff>(handle, seat), "ICC_Reader_PowerOff");
    const Answer state = context.driver.call<Id::ICC_Reader_GetStatus>(handle, seat);
    if (state.status != -3)
        context.fail("after power off, seat " + std::to_string(seat) + " is " +
                     std::to_string(state.status) + " " + slotStateText(state.status) +
                     ", not -3 card not powered");
    context.pass("seat " + std::to_string(seat) + " then -3 card not powered");
}

void closeReader(Context &context)
{
    const std::int64_t handle = context.openReader();
    context.must(context.driver.call<Id::ICC_Reader_Close>(handle), "ICC_Reader_Close");
    context.pass();
}

void closedHandleRefused(Context &context)
{
    const std::int64_t handle = context.openReader();
    context.must(context.driver.call<Id::ICC_Reader_Close>(handle), "ICC_Reader_Close");
    const std::uint8_t seat = context.options.cardType == 2 ? 2 : 1;
    Driver &driver = context.driver;
    std::vector<Answer> answers;
    std::string notExported;
    // A function the library lacks is left out rather than skipping the rest.
    const auto attempt = [&](Id id, const auto &call) {
        if (driver.exports(id))
            answers.push_back(call());
        else
            notExported += " " + std::string(contract::function(id).name);
    };
    attempt(Id::ICC_Reader_Close, [&] { return driver.call<Id::ICC_Reader_Close>(handle); });
    attempt(Id::ICC_Reader_Version, [&] { return driver.call<Id::ICC_Reader_Version>(handle); });
    attempt(Id::ICC_Reader_GetDevID, [&] { return driver.call<Id::ICC_Reader_GetDevID>(handle); });
    attempt(Id::ICC_Reader_GetStatus,
            [&] { return driver.call<Id::ICC_Reader_GetStatus>(handle, seat); });
    attempt(Id::ICC_Reader_PowerOn,
            [&] { return driver.call<Id::ICC_Reader_PowerOn>(handle, seat); });
    attempt(Id::ICC_Reader_Application, [&] {
        return driver.call<Id::ICC_Reader_Application>(
            handle, seat, static_cast<std::int64_t>(sizeof kSelectMasterFile), kSelectMasterFile);
    });
    attempt(Id::ICC_Reader_PowerOff,
            [&] { return driver.call<Id::ICC_Reader_PowerOff>(handle, seat); });
    attempt(Id::ICC_Reader_GetPassword, [&] {
        return driver.call<Id::ICC_Reader_GetPassword>(handle, kPinPrompt, kPinMaxLength,
                                                       kPinSeconds);
    });
    std::string accepted;
    for (const Answer &answer : answers)
        if (answer.succeeded)
            accepted += (accepted.empty() ? "" : ", ") +
                        std::string(contract::function(answer.function).name) + " answered " +
                        answer.describe();
    if (!accepted.empty())
        context.fail("on the closed handle " + accepted);
    context.pass(std::to_string(answers.size()) + " calls refused, a second close with " +
                 answers.front().describe() +
                 (notExported.empty() ? "" : "; not exported:" + notExported));
}

// ---- direct ----

void basicInformation(Context &context)
{
    const std::vector<std::string> fields = barFields(context.basicInformation());
    if (fields[2].empty() || fields[3].empty())
        context.fail("the card number (field 2) or the identification code (field 3) is empty");
    context.pass(std::to_string(fields.size()) +
                 " fields, card number and identification code non-empty");
}

void readCard(Context &context)
{
    const std::string checkInfo = context.checkInformation();
    const Answer read =
        context.must(context.driver.call<Id::iReadCard>(context.options.cardType, kRkKey,
                                                        checkInfo.c_str(), kFileAddress),
                     std::string("iReadCard of ") + kFileAddress);
    const std::size_t values = barFields(read.text).size();
    if (values != kFileAddressItems)
        context.fail("iReadCard of " + std::string(kFileAddress) + " answered " +
                     std::to_string(values) + " values for " + std::to_string(kFileAddressItems) +
                     " items: " + read.describe());
    context.pass(cardData(read));
}

// The card's own file holds the identification code (item 01) and the card
// number (item 07) that the basic information shows.
void readCardAgreesWithBasicInformation(Context &context)
{
    const std::string checkInfo = context.checkInformation();
    const Answer read =
        context.must(context.driver.call<Id::iReadCard>(context.options.cardType, kRkKey,
                                                        checkInfo.c_str(), kCardFileAddress),
                     std::string("iReadCard of ") + kCardFileAddress);
    if (read.text != checkInfo)
        context.fail("iReadCard of " + std::string(kCardFileAddress) + " answered " +
                     read.describe() + ", the basic information \"" +
                     contract::printable(checkInfo) + "\"");
    context.pass("identification code and card number as in the basic information");
}

void refusesWrongCheckInformation(Context &context)
{
    const std::string wrong = changeOneCharacter(context.checkInformation());
    context.mustRefuse(context.driver.call<Id::iReadCard>(context.options.cardType, kRkKey,
                                                          wrong.c_str(), kFileAddress));
}

template <typename MakeAnswer> std::function<void(Context &)> refuses(MakeAnswer makeAnswer)
{
    return [makeAnswer](Context &context) { context.mustRefuse(makeAnswer(context)); };
}

Answer readWithAddress(Context &context, const std::string &address)
{
    const std::string checkInfo = context.checkInformation();
    return context.driver.call<Id::iReadCard>(context.options.cardType, kRkKey, checkInfo.c_str(),
                                              address.c_str());
}

Answer readWithCheckInformation(Context &context, const std::string &checkInfo)
{
    return context.driver.call<Id::iReadCard>(context.options.cardType, kRkKey, checkInfo.c_str(),
                                              kFileAddress);
}

std::function<void(Context &)> refusesCardType(int cardType)
{
    return refuses([cardType](Context &c) { return c.driver.call<Id::iReadCardBas>(cardType); });
}

std::string longText(Context &context)
{
    const std::vector<std::string> fields = barFields(context.basicInformation());
    return std::string(64 * 1024, '9') + "|" + fields[2] + "|";
}

std::string invalidUtf8(Context &context)
{
    std::string checkInfo = context.checkInformation();
    checkInfo[0] = '\xFF';
    return checkInfo;
}

// ---- chains ----

std::string basicInformationChainToStep2(Context &context)
{
    const Answer step1 =
        context.must(context.driver.call<Id::iReadCardBas_HSM_Step1>(context.options.cardType),
                     "iReadCardBas_HSM_Step1");
    return context
        .must(context.driver.call<Id::iReadCardBas_HSM_Step1tostep2>(step1.text.c_str()),
              "iReadCardBas_HSM_Step1tostep2 of " + step1.describe())
        .text;
}

void basicInformationChain(Context &context)
{
    const std::string direct = context.basicInformation();
    const std::string authentication = basicInformationChainToStep2(context);
    const Answer step2 =
        context.must(context.driver.call<Id::iReadCardBas_HSM_Step2>(authentication.c_str()),
                     "iReadCardBas_HSM_Step2 of the encryption machine's answer \"" +
                         contract::printable(authentication) + "\"");
    if (step2.text != direct)
        context.fail("step 2 answered " + step2.describe() + ", iReadCardBas \"" +
                     contract::printable(direct) + "\"");
    context.pass("step 2 answered what iReadCardBas answers: " + cardData(step2));
}

void basicInformationChainRefusesChange(Context &context)
{
    const std::string changed = changeOneCharacter(basicInformationChainToStep2(context));
    context.mustRefuse(context.driver.call<Id::iReadCardBas_HSM_Step2>(changed.c_str()));
}

std::string readCardChainToStep2(Context &context, const std::string &checkInfo)
{
    const Answer step1 =
        context.must(context.driver.call<Id::iReadCard_HSM_Step1>(context.options.cardType,
                                                                  checkInfo.c_str(), kFileAddress),
                     "iReadCard_HSM_Step1");
    return context
        .must(context.driver.call<Id::iReadCard_HSM_Step1tostep2>(step1.text.c_str()),
              "iReadCard_HSM_Step1tostep2 of " + step1.describe())
        .text;
}

void readCardChain(Context &context)
{
    const std::string checkInfo = context.checkInformation();
    const Answer direct =
        context.must(context.driver.call<Id::iReadCard>(context.options.cardType, kRkKey,
                                                        checkInfo.c_str(), kFileAddress),
                     "iReadCard");
    const std::string authentication = readCardChainToStep2(context, checkInfo);
    const Answer step2 =
        context.must(context.driver.call<Id::iReadCard_HSM_Step2>(authentication.c_str()),
                     "iReadCard_HSM_Step2 of the encryption machine's answer \"" +
                         contract::printable(authentication) + "\"");
    if (step2.text != direct.text)
        context.fail("step 2 answered " + step2.describe() + ", iReadCard " + direct.describe());
    context.pass("step 2 answered what iReadCard answers: " + cardData(step2));
}

void readCardChainRefusesChange(Context &context)
{
    const std::string changed =
        changeOneCharacter(readCardChainToStep2(context, context.checkInformation()));
    context.mustRefuse(context.driver.call<Id::iReadCard_HSM_Step2>(changed.c_str()));
}

// ---- changes ----

Answer readValues(Context &context, const std::string &checkInfo)
{
    return context.must(context.driver.call<Id::iReadCard>(context.options.cardType, kRkKey,
                                                           checkInfo.c_str(), kFileAddress),
                        std::string("iReadCard of ") + kFileAddress);
}

void expectValuesKept(Context &context, const std::string &checkInfo, const Answer &before)
{
    const Answer after = readValues(context, checkInfo);
    if (after.text != before.text)
        context.fail("read back " + after.describe() + ", written " + before.describe());
    context.pass("wrote and read back " + cardData(before));
}

void writeBack(Context &context)
{
    const std::string checkInfo = context.checkInformation();
    const Answer before = readValues(context, checkInfo);
    const std::string data = writeBackData(before.text);
    context.must(context.driver.call<Id::iWriteCard>(context.options.cardType, checkInfo.c_str(),
                                                     kFileAddress, data.c_str()),
                 "iWriteCard of \"" + contract::printable(data) + "\"");
    expectValuesKept(context, checkInfo, before);
}

void writeCardChain(Context &context)
{
    const std::string checkInfo = context.checkInformation();
    const Answer before = readValues(context, checkInfo);
    const std::string data = writeBackData(before.text);
    const Answer step1 =
        context.must(context.driver.call<Id::iWriteCard_HSM_Step1>(context.options.cardType,
                                                                   checkInfo.c_str(), kFileAddress),
                     "iWriteCard_HSM_Step1");
    const Answer hsm =
        context.must(context.driver.call<Id::iWriteCard_HSM_Step1tostep2>(step1.text.c_str()),
                     "iWriteCard_HSM_Step1tostep2 of " + step1.describe());
    context.must(context.driver.call<Id::iWriteCard_HSM_Step2>(hsm.text.c_str(), data.c_str()),
                 "iWriteCard_HSM_Step2 of \"" + contract::printable(data) + "\"");
    expectValuesKept(context, checkInfo, before);
}

// Checks that the records gained the debit whose transaction answer is given.
void expectDebitRecorded(Context &context, const std::string &before, const Answer &debit)
{
    const Answer after =
        context.must(context.driver.call<Id::iReadDebitRecord>(context.options.cardType),
                     "iReadDebitRecord after the debit");
    const std::vector<std::string> transaction = barFields(debit.text);
    const std::vector<std::string> records = barFields(after.text);
    const bool listed = !transaction.empty() &&
                        std::find(records.begin(), records.end(), transaction[0]) != records.end();
    if (after.text == before || !listed ||
        std::find(records.begin(), records.end(), "0.01") == records.end())
        context.fail("the debit answered " + debit.describe() +
                     ", the records do not show it: " + after.describe());
    context.pass("transaction " + debit.describe());
}

void debit(Context &context)
{
    const std::string checkInfo = context.checkInformation();
    const std::string before =
        context
            .must(context.driver.call<Id::iReadDebitRecord>(context.options.cardType),
                  "iReadDebitRecord")
            .text;
    const std::string information = debitInformation();
    const Answer debit =
        context.must(context.driver.call<Id::iDoDebit>(context.options.cardType, checkInfo.c_str(),
                                                       information.c_str()),
                     "iDoDebit of \"" + information + "\"");
    expectDebitRecorded(context, before, debit);
}

void debitChain(Context &context)
{
    const std::string checkInfo = context.checkInformation();
    const std::string before =
        context
            .must(context.driver.call<Id::iReadDebitRecord>(context.options.cardType),
                  "iReadDebitRecord")
            .text;
    const std::string information = debitInformation();
    const Answer step1 =
        context.must(context.driver.call<Id::iDoDebit_HSM_Step1>(
                         context.options.cardType, checkInfo.c_str(), information.c_str()),
                     "iDoDebit_HSM_Step1 of \"" + information + "\"");
    const Answer hsm =
        context.must(context.driver.call<Id::iDoDebit_HSM_Step1toStep2>(step1.text.c_str()),
                     "iDoDebit_HSM_Step1toStep2 of " + step1.describe());
    const Answer step2 = context.must(context.driver.call<Id::iDoDebit_HSM_Step2>(hsm.text.c_str()),
                                      "iDoDebit_HSM_Step2 of " + hsm.describe());
    expectDebitRecorded(context, before, step2);
}

// The three card steps of a PIN reset or unblock, the encryption machine
// between them.
template <Id Step1, Id Step1to2, Id Step2, Id Step2to3, Id Step3> void pinChain(Context &context)
{
    const auto name = [](Id id) { return std::string(contract::function(id).name); };
    const std::string checkInfo = context.checkInformation();
    const Answer step1 = context.must(
        context.driver.call<Step1>(context.options.cardType, checkInfo.c_str()), name(Step1));
    const Answer hsm1 = context.must(context.driver.call<Step1to2>(step1.text.c_str()),
                                     name(Step1to2) + " of " + step1.describe());
    const Answer step2 = context.must(context.driver.call<Step2>(hsm1.text.c_str()),
                                      name(Step2) + " of " + hsm1.describe());
    const Answer hsm2 = context.must(context.driver.call<Step2to3>(step2.text.c_str()),
                                     name(Step2to3) + " of " + step2.describe());
    const Answer step3 = context.must(context.driver.call<Step3>(hsm2.text.c_str()),
                                      name(Step3) + " of " + hsm2.describe());
    context.pass(step3.describe());
}

void verifyPin(Context &context)
{
    context.pass(
        context.must(context.driver.call<Id::iVerifyPIN>(context.options.cardType), "iVerifyPIN")
            .describe());
}

void readCardWithPin(Context &context)
{
    const std::string checkInfo = context.checkInformation();
    context.pass(cardData(
        context.must(context.driver.call<Id::iReadCard>(context.options.cardType, kPinCertification,
                                                        checkInfo.c_str(), kFileAddress),
                     "iReadCard with the PIN")));
}

void changePin(Context &context)
{
    context.pass(
        context.must(context.driver.call<Id::iChangePIN>(context.options.cardType), "iChangePIN")
            .describe());
}

void pinPadEntry(Context &context)
{
    const Answer entry =
        context.must(context.driver.call<Id::ICC_Reader_GetPassword>(
                         context.openReader(), kPinPrompt, kPinMaxLength, kPinSeconds),
                     "ICC_Reader_GetPassword");
    if (entry.text.empty())
        context.fail("ICC_Reader_GetPassword answered success with an empty entry");
    context.pass(entry.describe());
}

// ---- timing ----

struct Series
{
    Id function;
    int failures = 0;
    std::string firstFailure;
};

void timing(Context &context)
{
    Driver &driver = context.driver;
    const int cardType = context.options.cardType;
    const std::string checkInfo = context.checkInformation();
    const std::int64_t handle = context.openReader();
    const std::uint8_t seat = context.cardSeat(handle);

    std::vector<Series> series;
    std::size_t calls = 0;
    std::size_t residentAfterFirstHundred = 0;
    const auto note = [&](const Answer &answer) {
        auto found = std::find_if(series.begin(), series.end(),
                                  [&](const Series &s) { return s.function == answer.function; });
        if (found == series.end())
            found = series.insert(series.end(), Series{answer.function, 0, {}});
        if (!answer.succeeded && found->failures++ == 0)
            found->firstFailure = answer.describe();
        if (++calls == 100)
            residentAfterFirstHundred = residentBytes();
        return answer;
    };
    for (int round = 0; round < context.options.repeat; ++round) {
        note(driver.call<Id::iReadCardBas>(cardType));
        note(driver.call<Id::iReadCard>(cardType, kRkKey, checkInfo.c_str(), kFileAddress));
        note(driver.call<Id::iReadDebitRecord>(cardType));
        const Answer basic1 = note(driver.call<Id::iReadCardBas_HSM_Step1>(cardType));
        const Answer basicHsm =
            note(driver.call<Id::iReadCardBas_HSM_Step1tostep2>(basic1.text.c_str()));
        note(driver.call<Id::iReadCardBas_HSM_Step2>(basicHsm.text.c_str()));
        const Answer read1 =
            note(driver.call<Id::iReadCard_HSM_Step1>(cardType, checkInfo.c_str(), kFileAddress));
        const Answer readHsm =
            note(driver.call<Id::iReadCard_HSM_Step1tostep2>(read1.text.c_str()));
        note(driver.call<Id::iReadCard_HSM_Step2>(readHsm.text.c_str()));
        note(driver.call<Id::ICC_Reader_Libinfo>());
        note(driver.call<Id::ICC_Reader_Version>(handle));
        note(driver.call<Id::ICC_Reader_GetDevID>(handle));
        note(driver.call<Id::ICC_Reader_GetStatus>(handle, seat));
        note(driver.call<Id::ICC_Reader_PowerOn>(handle, seat));
        note(driver.call<Id::ICC_Reader_Application>(
            handle, seat, static_cast<std::int64_t>(sizeof kSelectMasterFile), kSelectMasterFile));
        note(driver.call<Id::ICC_Reader_PowerOff>(handle, seat));
    }
    const std::size_t residentAtEnd = residentBytes();

    const auto repeat = static_cast<std::size_t>(context.options.repeat);
    for (const Series &s : series) {
        const std::string name(contract::function(s.function).name);
        const std::vector<std::chrono::nanoseconds> &all = driver.durations(s.function);
        std::vector<double> ms;
        for (auto it = all.end() - static_cast<std::ptrdiff_t>(repeat); it != all.end(); ++it)
            ms.push_back(std::chrono::duration<double, std::milli>(*it).count());
        std::sort(ms.begin(), ms.end());
        const double median =
            ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
        const double p95 = ms[static_cast<std::size_t>(std::ceil(0.95 * ms.size())) - 1];
        const double largest = ms.back();
        const nlohmann::json measurements = {
            {"calls", ms.size()}, {"medianMs", median}, {"p95Ms", p95}, {"maxMs", largest}};
        const std::string times = "median " + duration(median) + ", 95th percentile " +
                                  duration(p95) + ", largest " + duration(largest) + " over " +
                                  std::to_string(ms.size()) + " calls";
        if (s.failures > 0)
            context.report(name, Outcome::Fail,
                           "failed " + std::to_string(s.failures) + " of " +
                               std::to_string(ms.size()) + " calls, first with " + s.firstFailure,
                           measurements);
        else
            context.report(name, Outcome::Pass, times, measurements);
    }

    const std::size_t needed = 200;
    if (calls < needed) {
        const std::size_t perRound = calls / repeat;
        context.report("memory growth", Outcome::Skip,
                       "needs at least " + std::to_string(needed) + " calls, made " +
                           std::to_string(calls) + ": --repeat " +
                           std::to_string((needed + perRound - 1) / perRound));
        return;
    }
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer keeps freed memory in quarantine and maps shadow
    // memory as the heap grows: resident memory says nothing about leaks.
    context.report("memory growth", Outcome::Skip,
                   "resident memory is no measure of leaks under AddressSanitizer");
    return;
#endif
    const double growth =
        static_cast<double>(residentAtEnd) - static_cast<double>(residentAfterFirstHundred);
    const double mebibyte = 1024.0 * 1024.0;
    std::ostringstream text;
    text << std::fixed;
    text.precision(0);
    text << "resident memory grew by " << growth / 1024.0 << " KiB from call 100 to call " << calls;
    const nlohmann::json measurements = {{"calls", calls},
                                         {"residentAfterFirstHundred", residentAfterFirstHundred},
                                         {"residentAtEnd", residentAtEnd},
                                         {"growthBytes", growth}};
    if (growth > mebibyte)
        context.report("memory growth", Outcome::Fail, text.str() + ": likely a leak",
                       measurements);
    else
        context.report("memory growth", Outcome::Pass, text.str(), measurements);
}

} // namespace

Context::Context(Driver &driver, const Options &options, Channel &channel)
    : driver(driver)
    , options(options)
    , m_channel(channel)
{
}

void Context::pass(const std::string &detail)
{
    report({}, Outcome::Pass, detail);
}

void Context::skip(const std::string &why)
{
    report({}, Outcome::Skip, why);
}

void Context::fail(const std::string &reason)
{
    throw CheckFailed{reason};
}

void Context::report(const std::string &name, Outcome outcome, const std::string &reason,
                     const nlohmann::json &measurements)
{
    static const char *const kOutcomes[] = {"pass", "fail", "skip"};
    nlohmann::json verdict = {{"outcome", kOutcomes[static_cast<int>(outcome)]},
                              {"reason", reason}};
    if (!name.empty())
        verdict["name"] = name;
    if (!measurements.is_null())
        verdict["measurements"] = measurements;
    m_channel.send({{"verdict", verdict}});
}

Answer Context::must(Answer answer, const std::string &asked)
{
    if (!answer.succeeded)
        fail(asked + " answered " + answer.describe());
    // A text without its terminator, or bytes that do not match their
    // length, are no answer a caller could use.
    const contract::Parameter *buffer = contract::function(answer.function).answerBuffer();
    if (!answer.terminated ||
        (buffer && buffer->kind == contract::Kind::BytesOut && !answer.problems.empty()))
        fail(asked + ": " + joined(answer.problems));
    return answer;
}

void Context::mustRefuse(const Answer &answer)
{
    const std::string name(contract::function(answer.function).name);
    if (answer.succeeded)
        fail(name + " accepted it: " + answer.describe());
    if (answer.text.empty())
        fail(name + " refused with " + std::to_string(answer.status) + " but without a message");
    pass("refused with " + answer.describe());
}

std::string Context::basicInformation()
{
    const Answer answer = must(driver.call<Id::iReadCardBas>(options.cardType),
                               "iReadCardBas(" + std::to_string(options.cardType) + ")");
    if (barFields(answer.text).size() < 4)
        fail("iReadCardBas answered fewer than four bar-terminated fields: " + answer.describe());
    return answer.text;
}

std::string Context::checkInformation()
{
    const std::vector<std::string> fields = barFields(basicInformation());
    if (fields[2].empty() || fields[3].empty())
        fail("the card number (field 2) or the identification code (field 3) is empty");
    return fields[3] + "|" + fields[2] + "|";
}

std::int64_t Context::openReader()
{
    const Answer open = driver.call<Id::ICC_Reader_Open>("AUTO");
    if (!open.succeeded)
        fail("ICC_Reader_Open(\"AUTO\") answered " + open.describe());
    return open.status;
}

std::uint8_t Context::cardSeat(std::int64_t handle)
{
    const std::vector<std::uint8_t> seats = options.cardType == 1   ? std::vector<std::uint8_t>{1}
                                            : options.cardType == 2 ? std::vector<std::uint8_t>{2}
                                            : options.cardType == 3
                                                ? std::vector<std::uint8_t>{1, 2}
                                                : std::vector<std::uint8_t>{2, 1};
    for (const std::uint8_t seat : seats) {
        const Answer state = driver.call<Id::ICC_Reader_GetStatus>(handle, seat);
        if (state.succeeded && state.status != -2)
            return seat;
    }
    fail("no card in seat " + std::string(seats.size() == 1 ? std::to_string(seats[0]) : "1 or 2"));
}

void perform(const Check &check, Context &context)
{
    try {
        check.work(context);
    } catch (const CheckFailed &failure) {
        context.report({}, Outcome::Fail, failure.reason);
    } catch (const MissingFunction &missing) {
        context.report({}, Outcome::Skip, missing.what());
    }
}

std::vector<std::string> barFields(const std::string &text)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t bar; (bar = text.find('|', start)) != std::string::npos; start = bar + 1)
        fields.push_back(text.substr(start, bar - start));
    return fields;
}

std::string changeOneCharacter(std::string text)
{
    const std::string digits = "0123456789ABCDEF0";
    for (char &c : text) {
        const std::size_t digit =
            digits.find(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        if (digit != std::string::npos) {
            c = digits[digit + 1];
            return text;
        }
    }
    if (text.empty())
        return "X";
    text[0] = text[0] == 'X' ? 'Y' : 'X';
    return text;
}

std::vector<Check> checks(const Options &options)
{
    const std::string changesNeeded = "alters the card: needs --allow-changes";
    const std::string pinPadNeeded = "waits for a person at the PIN pad: needs --pin-pad";
    const bool pinPadAllowed = options.allowChanges && options.pinPad;
    const std::string pinPadSkip = options.allowChanges ? pinPadNeeded : changesNeeded;
    const std::string basic = "direct/basic information";
    const std::string open = "reader/open AUTO";
    return {
        {"answers", "basic information twice", {}, basicInformationTwice},
        {"answers", "reader version twice", {open}, versionTwice},
        {"answers", "device identifier twice", {open}, deviceIdentifierTwice},

        {"reader", "open AUTO", {}, openAuto},
        {"reader", "library information", {}, libraryInformation},
        {"reader", "version", {open}, version},
        {"reader", "device identifier", {open}, deviceIdentifier},
        {"reader", "seat status", {open}, seatStatus},
        {"reader", "power on", {open}, powerOn},
        {"reader", "APDU SELECT 3F00", {open, "reader/power on"}, selectMasterFile},
        {"reader", "power off", {open, "reader/power on"}, powerOff},
        {"reader", "close", {open}, closeReader},
        {"reader", "closed handle refused", {open, "reader/close"}, closedHandleRefused},

        {"direct", "basic information", {}, basicInformation},
        {"direct", "read card", {basic}, readCard},
        {"direct",
         "read card agrees with the basic information",
         {basic},
         readCardAgreesWithBasicInformation},
        {"direct", "refuses wrong check information", {basic}, refusesWrongCheckInformation},
        {"direct", "refuses an unknown file", {basic}, refuses([](Context &c) {
             return readWithAddress(c, "SSSEEF99|01|$");
         })},
        {"direct", "refuses a file address without $", {basic}, refuses([](Context &c) {
             return readWithAddress(c, "SSSEEF06|08|09|");
         })},
        {"direct", "refuses a 64 KiB text", {basic}, refuses([](Context &c) {
             return readWithCheckInformation(c, longText(c));
         })},
        {"direct", "refuses invalid UTF-8", {basic}, refuses([](Context &c) {
             return readWithCheckInformation(c, invalidUtf8(c));
         })},
        {"direct", "refuses card type 0", {}, refusesCardType(0)},
        {"direct", "refuses card type 5", {}, refusesCardType(5)},
        {"direct", "refuses card type -1", {}, refusesCardType(-1)},
        {"direct", "refuses certification type 3", {basic}, refuses([](Context &c) {
             const std::string checkInfo = c.checkInformation();
             return c.driver.call<Id::iReadCard>(c.options.cardType, 3, checkInfo.c_str(),
                                                 kFileAddress);
         })},

        {"chains", "basic information", {basic}, basicInformationChain},
        {"chains", "read card", {basic}, readCardChain},
        {"chains",
         "basic information refuses a changed field",
         {"chains/basic information"},
         basicInformationChainRefusesChange},
        {"chains",
         "read card refuses a changed field",
         {"chains/read card"},
         readCardChainRefusesChange},

        {"changes", "write back", {basic}, writeBack, {}, changesNeeded, options.allowChanges},
        {"changes",
         "write card chain",
         {basic},
         writeCardChain,
         {},
         changesNeeded,
         options.allowChanges},
        {"changes", "debit", {basic}, debit, {}, changesNeeded, options.allowChanges},
        {"changes", "debit chain", {basic}, debitChain, {}, changesNeeded, options.allowChanges},
        {"changes", "verify PIN", {}, verifyPin, kPersonLimit, pinPadSkip, pinPadAllowed},
        {"changes",
         "read card with PIN",
         {basic},
         readCardWithPin,
         kPersonLimit,
         pinPadSkip,
         pinPadAllowed},
        {"changes", "change PIN", {}, changePin, kPersonLimit, pinPadSkip, pinPadAllowed},
        {"changes", "PIN pad entry", {open}, pinPadEntry, kPersonLimit, pinPadSkip, pinPadAllowed},
        {"changes",
         "PIN reset chain",
         {basic},
         pinChain<Id::iReloadPIN_HSM_Step1, Id::iReloadPIN_HSM_Step1tostep2,
                  Id::iReloadPIN_HSM_Step2, Id::iReloadPIN_HSM_Step2tostep3,
                  Id::iReloadPIN_HSM_Step3>,
         {},
         changesNeeded,
         options.allowChanges},
        {"changes",
         "PIN unblock chain",
         {basic},
         pinChain<Id::iUnblockPIN_HSM_Step1, Id::iUnblockPIN_HSM_Step1tostep2,
                  Id::iUnblockPIN_HSM_Step2, Id::iUnblockPIN_HSM_Step2tostep3,
                  Id::iUnblockPIN_HSM_Step3>,
         {},
         changesNeeded,
         options.allowChanges},

        {"timing", "timing", {basic, open}, timing},
    };
}

} // namespace sscard::check
