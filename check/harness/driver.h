// The driver library as a check's child process sees it: loaded with
// dlopen, each function called through a pointer of its own C type, every
// output buffer a fenced one of exactly the documented size, and every
// answer looked over for what the contract promises of it.
#pragma once

#include "callframe.h"
#include "drivercontract.h"
#include "fencedbuffer.h"
#include "isolation.h"
#include "parametervisit.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace sscard::check {

// dlopen refused the library.
struct LoadError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// A check needed a function the library does not export.
struct MissingFunction : std::runtime_error
{
    explicit MissingFunction(contract::Id id);
    contract::Id id;
};

// A check needed a function that crashed, hung or ended the process in an
// earlier check: it is not called again.  what() names that check.
struct UnusableFunction : std::runtime_error
{
    UnusableFunction(contract::Id id, const std::string &why);
    contract::Id id;
};

// Whether reports show the cardholder's data as the driver answered it, or
// masked to its shape (the default); one setting for the whole run.
void showCardholderData(bool shown);
// Cardholder data as the report may show it.
std::string cardholder(std::string_view data);

struct Answer
{
    contract::Id function{};
    int status = 0;
    bool succeeded = false;
    // A text answer up to its terminator, or the whole buffer without one.
    std::string text;
    bool terminated = true;
    // A byte answer: as many bytes as the length returned, within the buffer.
    std::vector<unsigned char> bytes;
    // What ICC_Reader_Version stored in *versionLength.
    int versionLength = 0;
    // What the answer does wrong against the contract, as the contract's
    // answer check words it, and how far past its buffer the driver wrote.
    std::vector<std::string> problems;
    std::size_t overrunBytes = 0;

    // The status and the answer, for a report: -13 "卡校验信息不符".
    std::string describe() const;
};

class Driver
{
public:
    // Loads the library; throws LoadError.  The functions in unusable are
    // not called: a call throws UnusableFunction with the reason given.
    Driver(const std::string &path, Channel &channel,
           std::map<contract::Id, std::string> unusable = {});
    ~Driver();
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    bool exports(contract::Id id) const { return symbols_[index(id)] != nullptr; }

    // The same library over another channel, with durations of its own: for
    // a second thread of the process, or for a forked copy.
    std::unique_ptr<Driver> twin(Channel &channel) const
    {
        return std::make_unique<Driver>(path_, channel, unusable_);
    }

    // Calls function I with its inputs; the output buffers are the driver's.
    // ICC_Reader_Open takes the device name to write into its buffer.
    template <contract::Id I, typename... Inputs> Answer call(Inputs... inputs);

    // Every call's duration, by function, in call order.
    const std::vector<std::chrono::nanoseconds> &durations(contract::Id id) const
    {
        return durations_[index(id)];
    }
    // Room for the durations of calls more calls of each function, its
    // memory written once now: a measurement of the process's memory over
    // those calls then sees the driver's growth, not the checker's list.
    // Forgets the durations kept, their memory kept for the next ones.
    void clearDurations()
    {
        for (std::vector<std::chrono::nanoseconds> &durations : durations_)
            durations.clear();
    }
    void reserveDurations(std::size_t calls)
    {
        for (std::vector<std::chrono::nanoseconds> &durations : durations_) {
            const std::size_t kept = durations.size();
            durations.resize(kept + calls);
            durations.resize(kept);
        }
    }

private:
    static std::size_t index(contract::Id id) { return static_cast<std::size_t>(id); }
    void *symbol(contract::Id id) const;
    template <typename Call>
    int timed(contract::Id id, std::span<const std::pair<const kit::FencedBuffer *, int>> buffers,
              Call call);
    void inspect(Answer &answer, const kit::CallFrame &frame) const;

    std::string path_;
    Channel &channel_;
    void *library_ = nullptr;
    std::array<void *, contract::kFunctionCount> symbols_{};
    std::map<contract::Id, std::string> unusable_;
    std::array<std::vector<std::chrono::nanoseconds>, contract::kFunctionCount> durations_;
};

template <typename Call>
int Driver::timed(contract::Id id,
                  std::span<const std::pair<const kit::FencedBuffer *, int>> buffers, Call call)
{
    const auto start = channel_.enter(id, buffers);
    const int status = call();
    const auto end = std::chrono::steady_clock::now();
    channel_.leave(end);
    durations_[index(id)].push_back(end - start);
    return status;
}

template <contract::Id I, typename... Inputs> Answer Driver::call(Inputs... inputs)
{
    static_assert(sizeof...(Inputs) == kit::kInputCount<I>, "one input for each input parameter");
    if (const auto unusable = unusable_.find(I); unusable != unusable_.end())
        throw UnusableFunction(I, unusable->second);
    const std::tuple<Inputs...> given{inputs...};
    auto *function = reinterpret_cast<contract::FunctionType_t<I> *>(symbol(I));

    // Every output the driver gets is a buffer of the frame's.
    kit::CallFrame frame(contract::function(I));
    const auto arguments = frame.lay<I>([&](auto at) {
        using At = decltype(at);
        if constexpr (At::parameter().isInput())
            return std::get<At::inputIndex>(given);
        else
            return true;
    });
    std::array<std::pair<const kit::FencedBuffer *, int>, contract::kMaxParameters> handed{};
    std::size_t fenced = 0;
    for (const kit::CallFrame::Output &output : frame.outputs())
        if (output.buffer.fenced() != nullptr)
            handed[fenced++] = {output.buffer.fenced(), static_cast<int>(output.parameter)};
    Answer answer;
    answer.function = I;
    answer.status =
        timed(I, std::span(handed.data(), fenced), [&] { return std::apply(function, arguments); });
    answer.succeeded = contract::function(I).succeeded(answer.status);
    inspect(answer, frame);
    return answer;
}

} // namespace sscard::check
