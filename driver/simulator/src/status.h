// Status values and the answer of one simulated driver call.
#pragma once

#include <string>

namespace sim {

// Failure statuses stay below -9 so that no failure of a reader function can be
// mistaken for one of the slot states 0 to -4 that ICC_Reader_GetStatus answers.
enum Status : int {
    Ok = 0,
    BadArgument = -10,
    ImageError = -11,
    NoCard = -12,
    CheckInfoMismatch = -13,
    FileError = -14,
    FormatError = -15,
    PinWrong = -16,
    PinBlocked = -17,
    AuthFailed = -18,
    StepOrder = -19,
    StaleChallenge = -20,
    ChallengeMismatch = -21,
    WriteBackFailed = -22,
    InvalidHandle = -23,
    InvalidSeat = -24,
    NotPowered = -25,
    PinPadEmpty = -26,
    InternalError = -27,
    NoDevice = -28,
    AnswerTooLong = -29,
    InjectedFault = -90,
};

struct Reply
{
    int status = Ok;
    std::string text;

    bool ok() const { return status == Ok; }
};

inline Reply success(std::string text = {})
{
    return {Ok, std::move(text)};
}
inline Reply failure(int status, std::string text)
{
    return {status, std::move(text)};
}

} // namespace sim
