// A driver call's C arguments as its entry point received them, in the order
// of its contract row, so that the work every call shares (trace, faults,
// the answer's copy) is written once for all functions.
#pragma once

#include "drivercontract.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

namespace sim {

// The longest text argument read, so that an unterminated one is not read
// on for ever.
constexpr std::size_t kMaxInput = 65536;
// The longest APDU an ICC_Reader_Application call takes.
constexpr std::int64_t kMaxCommand = 4096;

struct CallArgument
{
    std::int64_t number = 0;       // an int, int64_t or uint8_t parameter
    const void *pointer = nullptr; // a pointer parameter, answer buffers included

    template <typename T> static constexpr CallArgument of(T value)
    {
        CallArgument argument;
        if constexpr (std::is_pointer_v<T>)
            argument.pointer = value;
        else
            argument.number = static_cast<std::int64_t>(value);
        return argument;
    }

    // Back to the parameter's own type; a non-const pointer was non-const
    // when the caller passed it.
    template <typename T> T as() const
    {
        if constexpr (std::is_pointer_v<T>)
            return static_cast<T>(const_cast<void *>(pointer));
        else
            return static_cast<T>(number);
    }

    const char *text() const { return as<const char *>(); }
};

using CallArguments = std::array<CallArgument, sscard::contract::kMaxParameters>;

// The C parameter types of function I, as a tuple.
template <typename> struct ParameterTypes;
template <typename... Parameters> struct ParameterTypes<int(Parameters...)>
{
    using type = std::tuple<Parameters...>;
};
template <sscard::contract::Id I>
using ParameterTypes_t = typename ParameterTypes<sscard::contract::FunctionType_t<I>>::type;

// An input as the C parameter of type T (a pointer to its const form).
template <typename T, typename Input> CallArgument inputAs(Input input)
{
    using Converted = std::conditional_t<std::is_pointer_v<T>, const std::remove_pointer_t<T> *, T>;
    return CallArgument::of(static_cast<Converted>(input));
}

// The arguments of function I from its leading ones; the rest stay null.
template <sscard::contract::Id I, typename... Inputs, std::size_t... N>
CallArguments inputsOf(std::index_sequence<N...>, Inputs... inputs)
{
    using C = ParameterTypes_t<I>;
    static_assert(sizeof...(Inputs) <= std::tuple_size_v<C>, "more arguments than parameters");
    return CallArguments{inputAs<std::tuple_element_t<N, C>>(inputs)...};
}
template <sscard::contract::Id I, typename... Inputs> CallArguments inputsOf(Inputs... inputs)
{
    return inputsOf<I>(std::index_sequence_for<Inputs...>{}, inputs...);
}

} // namespace sim
