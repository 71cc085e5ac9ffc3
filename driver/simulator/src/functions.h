// The driver's 41 functions as the simulator tells them apart: by name, and
// by how their int answer reads.
#pragma once

#include <string_view>

namespace sim {

bool isDriverFunction(std::string_view name);
// Functions whose answer counts as a length or handle when positive.
bool answersLength(std::string_view name);
// Whether the status a function answered is a failure (its text then a
// message) rather than a result.
bool failed(std::string_view function, int status);

} // namespace sim
