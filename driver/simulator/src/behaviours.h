// Each driver function's behaviour, found by its contract id.
#pragma once

#include "arguments.h"
#include "devices.h"
#include "drivercontract.h"
#include "fields.h"
#include "status.h"

#include <cstddef>

namespace sim {

// What a call does to a persisting card: its contract row's effect, or
// what its behaviour makes of it for these arguments.  One that Changes it
// runs under the image's lock on the image as it is on disk; one that
// MayChange it (a PIN check counts its tries only when they change) runs on
// the image as this process last saw it, and takes the lock only when it did
// change the card, running again on the image on disk if another process
// changed it meanwhile.  A behaviour that MayChange the card changes nothing
// but the card, the PIN pad's position and the reader, which are then put
// back.
struct Handler
{
    sscard::contract::Effect (*effect)(const CallArguments &arguments);
    Reply (*run)(Devices &devices, const CallArguments &arguments);
};

const Handler &handlerOf(sscard::contract::Id id);

// Text of the C argument of the given name: null, or longer than kMaxInput,
// is refused.
Parsed<std::string_view> argument(const char *text, std::string_view name);

} // namespace sim
