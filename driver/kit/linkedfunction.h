// The driver functions as the program that includes this links them: for a
// test or a fuzz target linked against a libSSCardDriver.so, and for a
// stand-in driver calling its own functions.  Only what is used is linked.
#pragma once

#include "SSCardDriver.h"
#include "drivercontract.h"

namespace sscard::kit {

// &::fn for the function I.
template <contract::Id I> contract::FunctionType_t<I> *linked();

#define SSCARD_KIT_LINKED(fn, shape, returns, effect, parameters)                                  \
    template <> inline contract::FunctionType_t<contract::Id::fn> *linked<contract::Id::fn>()      \
    {                                                                                              \
        return &::fn;                                                                              \
    }
SSCARD_CONTRACT_FUNCTIONS(SSCARD_KIT_LINKED)
#undef SSCARD_KIT_LINKED

} // namespace sscard::kit
