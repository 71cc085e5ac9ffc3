// Calls any driver function by its name, with inputs and output buffers
// given once for all shapes, as the spy's tests call the spy.
#pragma once

#include "drivercontract.h"
#include "fencedbuffer.h"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace spytest {

struct Inputs
{
    int number = 3; // card type, certification type, PIN-pad settings
    const char *text = "in|";
    std::int64_t handle = 1;
    std::uint8_t seat = 1;
    std::vector<unsigned char> command{0x00, 0x84, 0x00, 0x00, 0x08};
};

struct Outputs
{
    char *text = nullptr;
    unsigned char *bytes = nullptr;
    int *length = nullptr;
};

// A caller's buffer of exactly size bytes, zero-filled, that ends where an
// inaccessible page begins: a write past it kills the test.
using FencedBuffer = sscard::kit::FencedBuffer;

template <typename T>
T argument(const sscard::contract::Parameter &parameter, const Inputs &inputs,
           const Outputs &outputs)
{
    using sscard::contract::Kind;
    if constexpr (std::is_same_v<T, const char *>)
        return inputs.text;
    else if constexpr (std::is_same_v<T, char *>)
        return outputs.text;
    else if constexpr (std::is_same_v<T, const unsigned char *>)
        return inputs.command.data();
    else if constexpr (std::is_same_v<T, unsigned char *>)
        return outputs.bytes;
    else if constexpr (std::is_same_v<T, int *>)
        return outputs.length;
    else if constexpr (std::is_same_v<T, std::uint8_t>)
        return inputs.seat;
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return parameter.kind == Kind::Length ? std::int64_t(inputs.command.size()) : inputs.handle;
    else
        return inputs.number;
}

template <typename... Parameters, std::size_t... Index>
int callIndexed(int (*function)(Parameters...), const sscard::contract::Function &row,
                const Inputs &inputs, const Outputs &outputs, std::index_sequence<Index...>)
{
    return function(argument<Parameters>(row.parameters[Index], inputs, outputs)...);
}

template <typename... Parameters>
int callWith(int (*function)(Parameters...), const sscard::contract::Function &row,
             const Inputs &inputs, const Outputs &outputs)
{
    return callIndexed(function, row, inputs, outputs, std::index_sequence_for<Parameters...>{});
}

// The status the function answered; -1000 for a name that is no function.
inline int callByName(std::string_view name, const Inputs &inputs, const Outputs &outputs)
{
#define SPYTEST_CALL(fn, shape, returns, parameters)                                               \
    if (name == #fn)                                                                               \
        return callWith(&::fn, sscard::contract::function(sscard::contract::Id::fn), inputs,       \
                        outputs);
    SSCARD_CONTRACT_FUNCTIONS(SPYTEST_CALL)
#undef SPYTEST_CALL
    return -1000;
}

} // namespace spytest
