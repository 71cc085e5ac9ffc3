// One call through the spy: the caller's inputs go to the target as they
// are, its output buffers are swapped for fenced ones of the spy's own, and
// after the call the answer is checked, recorded and copied back, cut to the
// documented size and always terminated.
#pragma once

#include "answercheck.h"
#include "callrecord.h"
#include "drivercontract.h"
#include "masking.h"
#include "parametervisit.h"
#include "recorder.h"
#include "target.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <tuple>

namespace sscard::spy {

// A zero-filled buffer of size bytes followed by the guard zone the
// answer checks read, then an inaccessible page: a driver writing past
// even the guard zone stops at once instead of corrupting the spy's memory.
// Valid until the calling thread's next call for the same size.
unsigned char *handedBuffer(std::size_t size);

// The caller's outputs of one call and what stands in for them.
struct Outputs
{
    const contract::Parameter *answer = nullptr;
    char *callerText = nullptr;
    unsigned char *callerBytes = nullptr;
    int *callerLength = nullptr;
    unsigned char *buffer = nullptr; // handed to the target, nullptr if the caller gave none
    std::optional<int> length;

    // What the target is handed for one of the caller's arguments: an input
    // as it is, a buffer of the spy's own for an output.  A null output
    // stays null: the target meets what the caller passed.
    template <typename At> typename At::type operator()(At, typename At::type argument)
    {
        using contract::Kind;
        constexpr Kind kind = At::kind;
        if constexpr (kind == Kind::LengthOut) {
            if (argument == nullptr)
                return nullptr;
            callerLength = argument;
            length = *argument;
            return &*length;
        } else if constexpr (At::parameter().isBuffer()) {
            if (argument == nullptr)
                return nullptr;
            buffer = handedBuffer(At::parameter().size);
            if constexpr (kind == Kind::BytesOut) {
                callerBytes = argument;
                return buffer;
            } else {
                callerText = argument;
                if constexpr (kind == Kind::TextInOut)
                    std::memcpy(buffer, argument, ::strnlen(argument, At::parameter().size));
                return reinterpret_cast<char *>(buffer);
            }
        } else {
            return argument;
        }
    }

    void copyBack() const
    {
        if (callerText != nullptr) {
            const std::size_t size = answer->size;
            const std::size_t length = std::min(kit::bufferText(buffer, size).size(), size - 1);
            std::memcpy(callerText, buffer, length);
            callerText[length] = '\0';
        }
        if (callerBytes != nullptr)
            std::memcpy(callerBytes, buffer, answer->size);
        if (callerLength != nullptr)
            *callerLength = *length;
    }
};

// The inputs as the record shows them; a command is shown by the length
// that precedes it, the cardholder's data masked unless it is to be shown.
class InputRecorder
{
public:
    InputRecorder(kit::Record &record, const contract::Function &function, const RecordForm &form)
        : record_(record)
        , function_(function)
        , form_(form)
    {
    }

    template <typename At> void operator()(At, typename At::type value)
    {
        using contract::Kind;
        using kit::Value;
        constexpr Kind kind = At::kind;
        const std::string_view name = At::parameter().name;
        if constexpr (kind == Kind::Int || kind == Kind::Handle || kind == Kind::Seat ||
                      kind == Kind::Length) {
            if constexpr (kind == Kind::Length)
                commandLength_ = static_cast<long long>(value);
            record_.arguments.push_back({name, Value::number(value)});
        } else if constexpr (kind == Kind::Command) {
            const std::size_t count = commandLength_ > 0 ? std::size_t(commandLength_) : 0;
            record_.arguments.push_back({name, value != nullptr && count > 0
                                                   ? Value::command(value, count)
                                                   : Value::raw(value ? "" : "null")});
        } else if constexpr (kind == Kind::Text || kind == Kind::TextInOut) {
            if (value == nullptr)
                record_.arguments.push_back({name, Value::raw("null")});
            else if constexpr (kind == Kind::TextInOut)
                record_.arguments.push_back(
                    {name, Value::quoted({value, ::strnlen(value, At::parameter().size)})});
            else if (!form_.cardholderDataShown &&
                     kit::holdsCardholderData(function_, At::parameter()))
                record_.arguments.push_back({name, Value::quoted(kit::maskCardholderData(value))});
            else
                record_.arguments.push_back({name, Value::quoted(value)});
        }
    }

private:
    kit::Record &record_;
    const contract::Function &function_;
    const RecordForm &form_;
    long long commandLength_ = 0;
};

std::optional<kit::Value> answerValue(const contract::Function &function, int status,
                                      const Outputs &outputs, const RecordForm &form);

// A call the spy answers itself, since the target could not be reached or
// its host process failed: the message goes into the caller's text buffer,
// within its size, and into the record beside the note; returns status.
int recordNotForwarded(Recorder &recorder, contract::Id id, const CallHead &head,
                       kit::Record &record, const Outputs &outputs, int status,
                       const std::string &message, std::string note);

// The record of a call begun with what the program passed, and the spy's
// own buffers laid out for its outputs; returns what the target is handed.
template <contract::Id id, typename... Parameters>
kit::Arguments<id> beginCall(kit::Record &record, Outputs &outputs, const RecordForm &form,
                             Parameters... parameters)
{
    const contract::Function &function = contract::function(id);
    record.time = std::chrono::system_clock::now();
    record.thread = Recorder::thread();
    record.function = function.name;
    outputs.answer = function.answerBuffer();
    const kit::Arguments<id> handed = kit::mapArguments<id>(outputs, parameters...);
    kit::visitArguments<id>(InputRecorder(record, function, form), parameters...);
    return handed;
}

// The target calling one of its own functions: passed on as it is, and not
// recorded, since the program did not make this call.
template <contract::Id id, typename... Parameters> int passThrough(Parameters... parameters)
{
    if (Target::loadingOnThisThread())
        return kNotForwarded;
    const auto entry = reinterpret_cast<contract::FunctionType_t<id> *>(Target::get().entry(id));
    return entry != nullptr ? entry(parameters...) : kNotForwarded;
}

template <contract::Id id, typename... Parameters> int forward(Parameters... parameters)
{
    if (InsideTarget::active())
        return passThrough<id>(parameters...);
    const contract::Function &function = contract::function(id);
    const Target &target = Target::get();
    Recorder &recorder = Recorder::get();
    kit::Record record;
    Outputs outputs;
    const kit::Arguments<id> handed =
        beginCall<id>(record, outputs, recorder.form(), parameters...);
    const CallHead head = callHead(recorder.form(), record);
    const auto entry = reinterpret_cast<contract::FunctionType_t<id> *>(target.entry(id));
    if (entry == nullptr)
        return recordNotForwarded(recorder, id, head, record, outputs, kNotForwarded,
                                  target.failure(id), "not forwarded");

    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point end;
    const int status = [&] {
        const Recorder::InFlight inFlight(recorder, id, head);
        const InsideTarget inside;
        start = std::chrono::steady_clock::now();
        const int answered = std::apply(entry, handed);
        end = std::chrono::steady_clock::now();
        return answered;
    }();

    record.microseconds =
        std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
    record.status = status;
    record.answer = answerValue(function, status, outputs, recorder.form());
    record.notes = kit::checkAnswer(function, status, outputs.buffer, outputs.length);
    outputs.copyBack();
    recorder.call(id, head, record);
    return status;
}

} // namespace sscard::spy
