// Calls any driver function by its name, with inputs and output buffers
// given once for all shapes, as the spy's tests call the spy.
#pragma once

#include "drivercontract.h"
#include "linkedfunction.h"
#include "parametervisit.h"

#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

namespace spytest {

// One value for each kind of parameter, not for each parameter: a function with two Int parameters
// gets number in both places.
struct Inputs
{
    int number = 3; // card type, certification type, PIN-pad settings
    // Borrowed, as command.data() is: the text and the Inputs must outlive the call.
    const char *text = "in|";
    std::int64_t handle = 1;
    std::uint8_t seat = 1;
    // Its size also answers the Length kind, so bytes and length agree: 5 for this default.
    std::vector<unsigned char> command{0x00, 0x84, 0x00, 0x00, 0x08};
};

// The caller owns these buffers and sets those its function takes; what stays null is passed on as
// null.
struct Outputs
{
    char *text = nullptr;
    unsigned char *bytes = nullptr;
    int *length = nullptr;
};

// The status the function answered; -1000 for a name that is no function.
inline int callByName(std::string_view name, const Inputs &inputs, const Outputs &outputs)
{
    namespace kit = sscard::kit;
    using sscard::contract::Kind;
    const sscard::contract::Function *row = sscard::contract::find(name);
    if (row == nullptr)
        return -1000;
    return kit::visitFunction(row->id, [&](auto function) {
        constexpr sscard::contract::Id I = decltype(function)::value;
        return std::apply(kit::linked<I>(),
                          kit::makeArguments<I>([&](auto at) -> typename decltype(at)::type {
                              using At = decltype(at);
                              // The branches that do not fit are dropped at compile time, as an
                              // int could not be returned where a pointer is expected; a kind not
                              // named here gets outputs.text.
                              if constexpr (At::kind == Kind::Int)
                                  return inputs.number;
                              else if constexpr (At::kind == Kind::Handle)
                                  return inputs.handle;
                              else if constexpr (At::kind == Kind::Seat)
                                  return inputs.seat;
                              else if constexpr (At::kind == Kind::Length)
                                  return std::int64_t(inputs.command.size());
                              else if constexpr (At::kind == Kind::Text)
                                  return inputs.text;
                              else if constexpr (At::kind == Kind::Command)
                                  return inputs.command.data();
                              else if constexpr (At::kind == Kind::LengthOut)
                                  return outputs.length;
                              else if constexpr (At::kind == Kind::BytesOut)
                                  return outputs.bytes;
                              else
                                  return outputs.text;
                          }));
    });
}

} // namespace spytest
