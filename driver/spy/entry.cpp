// The spy's entry points, one definition per row of the contract, each
// handing its call to forward(), or to the driver's host process.
#include "forward.h"
#include "isolation.h"

#define SPY_DECLARE(type, name) type name
#define SPY_PASS(type, name) name
#define SPY_ENTRY(fn, shape, returns, parameters)                                                  \
    extern "C" SSCARD_API int fn(SSCARD_CONTRACT_PARAMETERS(shape, SPY_DECLARE))                   \
    {                                                                                              \
        if (sscard::spy::isolated())                                                               \
            return sscard::spy::forwardIsolated<sscard::contract::Id::fn>(                         \
                SSCARD_CONTRACT_PARAMETERS(shape, SPY_PASS));                                      \
        return sscard::spy::forward<sscard::contract::Id::fn>(                                     \
            SSCARD_CONTRACT_PARAMETERS(shape, SPY_PASS));                                          \
    }
SSCARD_CONTRACT_FUNCTIONS(SPY_ENTRY)
