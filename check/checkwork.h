// The work of each check, by group, and what the groups share: the card
// files they read, the arguments that keep the PIN pad out of it, and the
// forms in which they show answers.
#pragma once

#include "checks.h"

#include <chrono>
#include <cstdint>
#include <functional>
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

// answers
void basicInformationTwice(Context &context);
void versionTwice(Context &context);
void deviceIdentifierTwice(Context &context);

// reader
void openAuto(Context &context);
void libraryInformation(Context &context);
void version(Context &context);
void deviceIdentifier(Context &context);
void seatStatus(Context &context);
void powerOn(Context &context);
void selectMasterFile(Context &context);
void powerOff(Context &context);
void closeReader(Context &context);
void closedHandleRefused(Context &context);

// direct
void basicInformation(Context &context);
void readCard(Context &context);
void readCardAgreesWithBasicInformation(Context &context);
void refusesWrongCheckInformation(Context &context);
void refusesUnknownFile(Context &context);
void refusesFileAddressWithoutEnd(Context &context);
void refusesLongText(Context &context);
void refusesInvalidUtf8(Context &context);
std::function<void(Context &)> refusesCardType(int cardType);
void refusesCertificationType3(Context &context);

// chains
void basicInformationChain(Context &context);
void readCardChain(Context &context);
void basicInformationChainRefusesChange(Context &context);
void readCardChainRefusesChange(Context &context);

// changes
void writeBack(Context &context);
void writeCardChain(Context &context);
void debit(Context &context);
void debitChain(Context &context);
void resetPin(Context &context);
void unblockPin(Context &context);
void pinResetChain(Context &context);
void pinUnblockChain(Context &context);
void verifyPin(Context &context);
void readCardWithPin(Context &context);
void changePin(Context &context);
void pinPadEntry(Context &context);

// timing
void timing(Context &context);

} // namespace sscard::check::work
