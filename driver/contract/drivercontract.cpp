#include "drivercontract.h"

#include <type_traits>
#include <utility>

namespace sscard::contract {

namespace {

constexpr std::size_t countNames(std::string_view names)
{
    std::size_t count = names.empty() ? 0 : 1;
    for (const char c : names)
        count += c == ' ' ? 1 : 0;
    return count;
}

// Whether the C types of function I's parameter kinds are the C type of its
// shape, as the header declares it.
template <Id I, std::size_t... P> constexpr bool kindsAreTheShape(std::index_sequence<P...>)
{
    return std::is_same_v<FunctionType_t<I>,
                          int(ParameterType_t<function(I).parameters[P].kind>...)>;
}

// Every row names as many parameters as its shape has, rows stand in the
// order of their ids, so that function(id) is an index, and each parameter's
// kind has the C type the header gives it.
#define SSCARD_CONTRACT_CHECK(fn, shape, returns, effect, parameters)                              \
    static_assert(countNames(parameters) == rows::slotsOf(Shape::shape).count,                     \
                  #fn ": parameter names do not match the shape");                                 \
    static_assert(function(Id::fn).name == #fn);                                                   \
    static_assert(                                                                                 \
        kindsAreTheShape<Id::fn>(std::make_index_sequence<function(Id::fn).parameterCount>{}),     \
        #fn ": the parameters' kinds are not the shape's C types");
SSCARD_CONTRACT_FUNCTIONS(SSCARD_CONTRACT_CHECK)
#undef SSCARD_CONTRACT_CHECK

} // namespace

const Function *find(std::string_view name)
{
    for (const Function &function : functions())
        if (function.name == name)
            return &function;
    return nullptr;
}

bool commandDataMayBeShown(std::uint8_t instruction)
{
    switch (instruction) {
    case 0x70: // MANAGE CHANNEL
    case 0x82: // EXTERNAL AUTHENTICATE: a cryptogram, not a key
    case 0x84: // GET CHALLENGE
    case 0x88: // INTERNAL AUTHENTICATE
    case 0xA4: // SELECT
    case 0xB0: // READ BINARY
    case 0xB2: // READ RECORD
    case 0xC0: // GET RESPONSE
    case 0xCA: // GET DATA
    case 0xD6: // UPDATE BINARY
    case 0xDC: // UPDATE RECORD
    case 0xE2: // APPEND RECORD
        return true;
    default:
        return false;
    }
}

} // namespace sscard::contract
