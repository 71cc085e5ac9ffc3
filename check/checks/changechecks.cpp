// What alters the card, and what waits for a person at the PIN pad.
#include "checkwork.h"

#include "callrecord.h"

#include <algorithm>
#include <ctime>

namespace sscard::check::work {

using contract::Id;

namespace {

std::string debitTime()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
    return text;
}

// The values a read answered, as the data that writes them back.
std::string writeBackData(const std::string &values)
{
    const std::string address = kFileAddress;
    return address.substr(0, address.find('|') + 1) + values + "$";
}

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

// Checks that the records gained the debit whose transaction answer is given.
void expectDebitRecorded(Context &context, const std::string &before, const Answer &debit)
{
    verifyDebitRecorded(context, before, debit);
    context.pass("transaction " + debit.describe());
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

// A reset sets the card's PIN to its reset value and the retry counter to
// its limit, an unblock the counter alone: on a card in service both leave
// it as they found it.
void resetPin(Context &context)
{
    const std::string checkInfo = context.checkInformation();
    context.pass(
        context
            .must(context.driver.call<Id::iReloadPIN>(context.options.cardType, checkInfo.c_str()),
                  "iReloadPIN")
            .describe());
}

void unblockPin(Context &context)
{
    const std::string checkInfo = context.checkInformation();
    context.pass(
        context
            .must(context.driver.call<Id::iUnblockPIN>(context.options.cardType, checkInfo.c_str()),
                  "iUnblockPIN")
            .describe());
}

void pinResetChain(Context &context)
{
    pinChain<Id::iReloadPIN_HSM_Step1, Id::iReloadPIN_HSM_Step1tostep2, Id::iReloadPIN_HSM_Step2,
             Id::iReloadPIN_HSM_Step2tostep3, Id::iReloadPIN_HSM_Step3>(context);
}

void pinUnblockChain(Context &context)
{
    pinChain<Id::iUnblockPIN_HSM_Step1, Id::iUnblockPIN_HSM_Step1tostep2, Id::iUnblockPIN_HSM_Step2,
             Id::iUnblockPIN_HSM_Step2tostep3, Id::iUnblockPIN_HSM_Step3>(context);
}

void writeBack(Context &context)
{
    const std::string checkInfo = context.checkInformation();
    const Answer before = readValues(context, checkInfo);
    const std::string data = writeBackData(before.text);
    context.must(context.driver.call<Id::iWriteCard>(context.options.cardType, checkInfo.c_str(),
                                                     kFileAddress, data.c_str()),
                 "iWriteCard of \"" + kit::quotable(cardholder(data)) + "\"");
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
                 "iWriteCard_HSM_Step2 of \"" + kit::quotable(cardholder(data)) + "\"");
    expectValuesKept(context, checkInfo, before);
}

void debit(Context &context)
{
    const std::string checkInfo = context.checkInformation();
    const std::string before = debitRecords(context);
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
    const std::string before = debitRecords(context);
    const std::string information = debitInformation();
    const Answer hsm = debitChainToStep2(context, checkInfo, information);
    const Answer step2 = context.must(context.driver.call<Id::iDoDebit_HSM_Step2>(hsm.text.c_str()),
                                      "iDoDebit_HSM_Step2 of " + hsm.describe());
    expectDebitRecorded(context, before, step2);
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

} // namespace

std::string debitInformation()
{
    return "0.01|0.01|" + debitTime() + "|";
}

std::string debitRecords(Context &context)
{
    return context
        .must(context.driver.call<Id::iReadDebitRecord>(context.options.cardType),
              "iReadDebitRecord")
        .text;
}

Answer debitChainToStep2(Context &context, const std::string &checkInfo,
                         const std::string &information)
{
    const Answer step1 =
        context.must(context.driver.call<Id::iDoDebit_HSM_Step1>(
                         context.options.cardType, checkInfo.c_str(), information.c_str()),
                     "iDoDebit_HSM_Step1 of \"" + information + "\"");
    return context.must(context.driver.call<Id::iDoDebit_HSM_Step1toStep2>(step1.text.c_str()),
                        "iDoDebit_HSM_Step1toStep2 of " + step1.describe());
}

void verifyDebitRecorded(Context &context, const std::string &before, const Answer &debit)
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
                         ", the records do not show it: " + after.describe(),
                     kind::kWrongAnswer, Id::iReadDebitRecord);
}

std::vector<Check> changeChecks()
{
    const std::string open = kNeedsOpenReader;
    return {
        {.group = "changes", .name = "write back", .work = writeBack, .needs = Permission::Changes},
        {.group = "changes",
         .name = "write card chain",
         .work = writeCardChain,
         .needs = Permission::Changes},
        {.group = "changes", .name = "debit", .work = debit, .needs = Permission::Changes},
        {.group = "changes",
         .name = "debit chain",
         .work = debitChain,
         .needs = Permission::Changes},
        {.group = "changes",
         .name = "verify PIN",
         .work = verifyPin,
         .minimumLimit = kPersonLimit,
         .needs = Permission::PinPad},
        {.group = "changes",
         .name = "read card with PIN",
         .work = readCardWithPin,
         .minimumLimit = kPersonLimit,
         .needs = Permission::PinPad},
        {.group = "changes",
         .name = "change PIN",
         .work = changePin,
         .minimumLimit = kPersonLimit,
         .needs = Permission::PinPad},
        {.group = "changes",
         .name = "PIN pad entry",
         .dependsOn = {open},
         .work = pinPadEntry,
         .minimumLimit = kPersonLimit,
         .needs = Permission::PinPad},
        {.group = "changes", .name = "reset PIN", .work = resetPin, .needs = Permission::Changes},
        {.group = "changes",
         .name = "unblock PIN",
         .work = unblockPin,
         .needs = Permission::Changes},
        {.group = "changes",
         .name = "PIN reset chain",
         .work = pinResetChain,
         .needs = Permission::Changes},
        {.group = "changes",
         .name = "PIN unblock chain",
         .work = pinUnblockChain,
         .needs = Permission::Changes},
    };
}

} // namespace sscard::check::work
