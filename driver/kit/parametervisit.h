// One walk over a driver function's parameters, for every tool that calls a
// driver or stands in for one.  The tool's handler is called once per
// parameter, in parameter order, with a ParameterAt that holds the
// parameter's kind at compile time, so that each tool says once per kind
// what it hands over, records or checks, and a new row of the contract
// needs nothing of it:
//
//   const auto arguments = kit::makeArguments<Id::iReadCard>([&](auto at) {
//       using At = decltype(at);
//       if constexpr (At::kind == Kind::Text) return "SSSEEF06|08|$";
//       ...
//   });
//   std::apply(kit::linked<Id::iReadCard>(), arguments);
#pragma once

#include "drivercontract.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace sscard::kit {

template <contract::Id I> using FunctionTag = std::integral_constant<contract::Id, I>;

// Parameter P of function I, for a handler to tell by `if constexpr`.
template <contract::Id I, std::size_t P> struct ParameterAt
{
    static constexpr contract::Kind kind = contract::function(I).parameters[P].kind;
    using type = contract::ParameterType_t<kind>;
    static constexpr std::size_t index = P;
    // Its place among the function's inputs (TextInOut is one), for a caller
    // that passes only those.
    static constexpr std::size_t inputIndex = [] {
        std::size_t inputs = 0;
        for (std::size_t i = 0; i < P; ++i)
            inputs += contract::function(I).parameters[i].isInput() ? 1 : 0;
        return inputs;
    }();
    static constexpr const contract::Parameter &parameter()
    {
        return contract::function(I).parameters[P];
    }
};

// How many of function I's parameters are inputs.
template <contract::Id I>
inline constexpr std::size_t kInputCount = [] {
    std::size_t inputs = 0;
    for (std::size_t i = 0; i < contract::function(I).parameterCount; ++i)
        inputs += contract::function(I).parameters[i].isInput() ? 1 : 0;
    return inputs;
}();

namespace detail {

template <contract::Id I, typename Index> struct Arguments;
template <contract::Id I, std::size_t... P> struct Arguments<I, std::index_sequence<P...>>
{
    using type = std::tuple<typename ParameterAt<I, P>::type...>;
};

template <contract::Id I>
using Indices = std::make_index_sequence<contract::function(I).parameterCount>;

template <contract::Id I, typename Make, std::size_t... P>
auto makeArguments(Make &make, std::index_sequence<P...>)
{
    // A braced list is evaluated left to right: the handler meets the
    // parameters in their order.
    return typename Arguments<I, Indices<I>>::type{make(ParameterAt<I, P>{})...};
}

template <contract::Id I, typename Map, typename Given, std::size_t... P>
auto mapArguments(Map &map, const Given &given, std::index_sequence<P...>)
{
    return typename Arguments<I, Indices<I>>::type{map(ParameterAt<I, P>{}, std::get<P>(given))...};
}

template <contract::Id I, typename Visit, typename Given, std::size_t... P>
void visitArguments(Visit &visit, const Given &given, std::index_sequence<P...>)
{
    (visit(ParameterAt<I, P>{}, std::get<P>(given)), ...);
}

} // namespace detail

// The argument types of function I, as a tuple for std::apply.
template <contract::Id I> using Arguments = typename detail::Arguments<I, detail::Indices<I>>::type;

// The arguments of a call of I: make(ParameterAt<I, P>{}) for each parameter.
template <contract::Id I, typename Make> Arguments<I> makeArguments(Make &&make)
{
    return detail::makeArguments<I>(make, detail::Indices<I>{});
}

// The arguments a call of I was given, each replaced by
// map(ParameterAt<I, P>{}, argument).
template <contract::Id I, typename Map, typename... Given>
Arguments<I> mapArguments(Map &&map, Given... arguments)
{
    static_assert(std::is_same_v<std::tuple<Given...>, Arguments<I>>);
    return detail::mapArguments<I>(map, std::tuple<Given...>{arguments...}, detail::Indices<I>{});
}

// visit(ParameterAt<I, P>{}, argument) for each argument a call of I was
// given.
template <contract::Id I, typename Visit, typename... Given>
void visitArguments(Visit &&visit, Given... arguments)
{
    static_assert(std::is_same_v<std::tuple<Given...>, Arguments<I>>);
    detail::visitArguments<I>(visit, std::tuple<Given...>{arguments...}, detail::Indices<I>{});
}

// visit(FunctionTag<I>{}) for the function id names at run time.
template <typename Visit> decltype(auto) visitFunction(contract::Id id, Visit &&visit)
{
    switch (id) {
#define SSCARD_KIT_VISIT(fn, shape, returns, effect, parameters)                                   \
    case contract::Id::fn:                                                                         \
        return visit(FunctionTag<contract::Id::fn>{});
        SSCARD_CONTRACT_FUNCTIONS(SSCARD_KIT_VISIT)
#undef SSCARD_KIT_VISIT
    }
    throw std::invalid_argument("no driver function has the id " +
                                std::to_string(static_cast<int>(id)));
}

} // namespace sscard::kit
