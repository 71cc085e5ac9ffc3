// One call through the spy: the caller's inputs go to the target as they
// are, its output buffers are swapped for those of a kit::CallFrame, and
// after the call the answer is checked, recorded and copied back, cut to the
// documented size and always terminated.
#pragma once

#include "callframe.h"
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
        using kit::Carried;
        using kit::Value;
        constexpr Carried carried = kit::carriedAs(At::kind);
        const std::string_view name = At::parameter().name;
        if constexpr (carried == Carried::Value || carried == Carried::Count) {
            if constexpr (carried == Carried::Count)
                commandLength_ = static_cast<long long>(value);
            record_.arguments.push_back({name, Value::number(value)});
        } else if constexpr (carried == Carried::Bytes) {
            const std::size_t count = commandLength_ > 0 ? std::size_t(commandLength_) : 0;
            record_.arguments.push_back({name, value != nullptr && count > 0
                                                   ? Value::command(value, count)
                                                   : Value::raw(value ? "" : "null")});
        } else if constexpr (carried == Carried::Text || carried == Carried::TextInOut) {
            if (value == nullptr)
                record_.arguments.push_back({name, Value::raw("null")});
            else if constexpr (carried == Carried::TextInOut)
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

std::optional<kit::Value> answerValue(int status, const kit::CallFrame &frame,
                                      const RecordForm &form);

// A call the target answered: its answer checked, recorded and copied back
// into the caller's buffers; returns status.
int recordAnswered(Recorder &recorder, contract::Id id, const CallHead &head, kit::Record &record,
                   const kit::CallFrame &frame, int status);

// A call the spy answers itself, since the target could not be reached or
// its host process failed: the message goes into the caller's text buffer,
// within its size, and into the record beside the note; returns status.
int recordNotForwarded(Recorder &recorder, contract::Id id, const CallHead &head,
                       kit::Record &record, const kit::CallFrame &frame, int status,
                       const std::string &message, std::string note);

// The record of a call begun with what the program passed, and the spy's
// own buffers laid out in frame for its outputs; returns what the target is
// handed.
template <contract::Id id, typename... Parameters>
kit::Arguments<id> beginCall(kit::Record &record, kit::CallFrame &frame, const RecordForm &form,
                             Parameters... parameters)
{
    const contract::Function &function = contract::function(id);
    record.time = std::chrono::system_clock::now();
    record.thread = Recorder::thread();
    record.function = function.name;
    const kit::Arguments<id> handed = frame.layCaller<id>(parameters...);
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
    kit::CallFrame frame(function);
    const kit::Arguments<id> handed = beginCall<id>(record, frame, recorder.form(), parameters...);
    const CallHead head = callHead(recorder.form(), record);
    const auto entry = reinterpret_cast<contract::FunctionType_t<id> *>(target.entry(id));
    if (entry == nullptr)
        return recordNotForwarded(recorder, id, head, record, frame, kNotForwarded,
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
    return recordAnswered(recorder, id, head, record, frame, status);
}

} // namespace sscard::spy
