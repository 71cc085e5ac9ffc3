// What the files of the checks share: the card files they read, the
// arguments that keep the PIN pad out of it, the forms in which they show
// answers, and each file's rows of the table.
#pragma once

#include "checks.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace sscard::check::work {

// The file every social-security card holds, with all its items.
inline constexpr const char *kFileAddress = "SSSEEF06|08|09|0A|0B|0C|0D|$";
inline constexpr std::size_t kFileAddressItems = 6;
// The identification code and the card number, in the order of the check
// information.
inline constexpr const char *kCardFileAddress = "SSSEEF05|01|07|$";
// Certification types: the PIN from the PIN pad, or the driver's own key.
inline constexpr int kPinCertification = 1;
inline constexpr int kRkKey = 2;
// GetPassword's prompt mode, longest entry and seconds, as the bench sends them.
inline constexpr int kPinPrompt = 1;
inline constexpr int kPinMaxLength = 12;
inline constexpr int kPinSeconds = 30;
inline constexpr std::chrono::milliseconds kPersonLimit{60000};
inline const std::vector<std::uint8_t> kAllSeats = {1, 2, 17, 18, 19, 20};
inline constexpr unsigned char kSelectMasterFile[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};

std::string hex(const std::vector<unsigned char> &bytes);
// Problems one after another, separated by "; ".
std::string joined(const std::vector<std::string> &problems);
// A passing check shows the shape of card data, not the cardholder's data
// itself; a failing one shows the answer, as it is what went wrong.
std::string cardData(const Answer &answer);

// The keys of the checks that others depend on.
inline const std::string kNeedsOpenReader = "reader/open AUTO";

// The rows, each file's with the work of its checks.
std::vector<Check> readerChecks();  // answers, reader
std::vector<Check> cardChecks();    // direct, chains
std::vector<Check> changeChecks();  // changes
std::vector<Check> pinPadChecks();  // changes: the PIN pad's own time limit
std::vector<Check> timingChecks();  // timing
std::vector<Check> soakChecks();    // timing: --duration
std::vector<Check> threadChecks();  // timing: --threads
std::vector<Check> removalChecks(); // removal: --interactive

// A debit of 0.01 now, as iDoDebit's debit information.
std::string debitInformation();
// The card's debit records, as iReadDebitRecord answers them.
std::string debitRecords(Context &context);
// The card's first step of a debit and the encryption machine's: what the
// card's last step (iDoDebit_HSM_Step2) is given.
Answer debitChainToStep2(Context &context, const std::string &checkInfo,
                         const std::string &information);
// Fails the check unless the records read now gained the debit whose
// transaction answer is given, over the records read before it.
void verifyDebitRecorded(Context &context, const std::string &before, const Answer &debit);

// What a read-only call needs before it can be made, in the order the soak
// and the threads runs make the calls that need no card data.
enum class Needs {
    Nothing,      // the library alone
    Card,         // a card of the options' type
    CheckInfo,    // the card's check information
    Reader,       // an open reader ("AUTO")
    CardInReader, // an open reader with a card in a seat
};

// What read-only calls are given: the options' card type, the card's check
// information, the open reader and its seat, and the text the step before
// answered.
struct CallInputs
{
    int cardType = 0;
    const char *checkInfo = "";
    std::int64_t handle = 0;
    std::uint8_t seat = 0;
    const char *previous = "";
};

// A call of a function that only reads the card, with the inputs that keep
// it so (a certification by RK key, a SELECT): its contract row says what
// the function does, this what the call needs.  The steps of a chain stand
// one after another, each after the first continuing it.
struct ReadOnlyFunction
{
    contract::Id id;
    Needs needs;
    bool continuesChain;
    Answer (*call)(Driver &driver, const CallInputs &inputs);
};
// Every read-only call, in the order the timing group makes and reports
// them.
std::span<const ReadOnlyFunction> readOnlyFunctions();

// A read-only call that needs no card data, made through any Driver over
// the library: the calls of the soak and the threads runs.
struct ReadOnlyCall
{
    contract::Id id;
    std::function<Answer(Driver &)> call;
};
// The library's and the card's read-only calls outside chains, and the
// reader's when it opens ("AUTO"); readerLeftOut says why they are not,
// when they are not.
std::vector<ReadOnlyCall> readOnlyCalls(Context &context, std::string &readerLeftOut);

// The process's resident memory, in bytes.
std::size_t residentBytes();

} // namespace sscard::check::work
