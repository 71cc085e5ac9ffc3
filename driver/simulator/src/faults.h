// Fault injection: rules that make a named driver function answer a chosen
// status and message, move the card, or answer late, always or for a number
// of calls.
#pragma once

#include "card.h"
#include "cardimage.h"
#include "drivercontract.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct FaultAction
{
    std::chrono::milliseconds delay{0}; // waited before anything else, as a slow card
    std::optional<int> status;          // none: the function runs after the slot change
    std::string message;
    std::optional<Slot> slot;
};

struct FaultRule
{
    std::string function; // a driver function's name, or "*" for all
    FaultAction action;
    int after = 0;      // calls to let through before the rule acts
    int remaining = -1; // calls the rule still acts on; -1 without end
};

class Faults
{
public:
    // Reads a "faults" array; throws CardImageError naming the bad entry.
    void add(const Json &rules, const std::string &where);
    std::optional<FaultAction> next(std::string_view function);
    bool empty() const { return rules_.empty(); }

private:
    std::vector<FaultRule> rules_;
};

} // namespace sim
