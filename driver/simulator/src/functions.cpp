/*
 * Recognises driver calls by name and decides from a call's int answer whether it failed. Three
 * functions answer a positive number on success, while all other names are read as answering 0.
 * The rule is picked by name, so a status means nothing without the function it came from. No
 * state is kept between calls.
 */
#include "functions.h"

#include <algorithm>
#include <iterator>

namespace sim {

namespace {

// Spelling and letter case must match exactly: the debit chain has Step1toStep2 with a capital S,
// while the other chains write tostep2.
const char *const kFunctions[] = {"iReadCardBas",
                                  "iReadCard",
                                  "iWriteCard",
                                  "iReadDebitRecord",
                                  "iDoDebit",
                                  "iVerifyPIN",
                                  "iChangePIN",
                                  "iReloadPIN",
                                  "iUnblockPIN",
                                  "iReadCardBas_HSM_Step1",
                                  "iReadCardBas_HSM_Step1tostep2",
                                  "iReadCardBas_HSM_Step2",
                                  "iReadCard_HSM_Step1",
                                  "iReadCard_HSM_Step1tostep2",
                                  "iReadCard_HSM_Step2",
                                  "iWriteCard_HSM_Step1",
                                  "iWriteCard_HSM_Step1tostep2",
                                  "iWriteCard_HSM_Step2",
                                  "iDoDebit_HSM_Step1",
                                  "iDoDebit_HSM_Step1toStep2",
                                  "iDoDebit_HSM_Step2",
                                  "iReloadPIN_HSM_Step1",
                                  "iReloadPIN_HSM_Step1tostep2",
                                  "iReloadPIN_HSM_Step2",
                                  "iReloadPIN_HSM_Step2tostep3",
                                  "iReloadPIN_HSM_Step3",
                                  "iUnblockPIN_HSM_Step1",
                                  "iUnblockPIN_HSM_Step1tostep2",
                                  "iUnblockPIN_HSM_Step2",
                                  "iUnblockPIN_HSM_Step2tostep3",
                                  "iUnblockPIN_HSM_Step3",
                                  "ICC_Reader_Open",
                                  "ICC_Reader_Close",
                                  "ICC_Reader_Libinfo",
                                  "ICC_Reader_Version",
                                  "ICC_Reader_GetDevID",
                                  "ICC_Reader_GetPassword",
                                  "ICC_Reader_GetStatus",
                                  "ICC_Reader_PowerOn",
                                  "ICC_Reader_PowerOff",
                                  "ICC_Reader_Application"};

} // namespace

bool isDriverFunction(std::string_view name)
{
    // Each entry is compared with a string_view, so the text is compared and not the pointers; a
    // name in other letter case is not found.
    return std::find(std::begin(kFunctions), std::end(kFunctions), name) != std::end(kFunctions);
}

bool answersLength(std::string_view name)
{
    // Adding a name here turns its answer 0 from a success into a failure in failed().
    return name == "ICC_Reader_Open" || name == "ICC_Reader_PowerOn" ||
           name == "ICC_Reader_Application";
}

bool failed(std::string_view function, int status)
{
    // An answer of 4 is a success for ICC_Reader_Open but a failure for iReadCard; an answer of 0
    // is the reverse. A name missing from the table falls under the second rule.
    return answersLength(function) ? status <= 0 : status != 0;
}

} // namespace sim
