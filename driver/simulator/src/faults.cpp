/*
 * Turns a JSON array of fault rules into a list and, for a driver function's call, picks the rule
 * that acts on it. Loading checks an entry in full before appending it, so the lookup can rely on
 * its ranges. The rules hold their own countdowns, which makes the lookup change state: ask once
 * per driver call.
 */
#include "faults.h"

namespace sim {

namespace {

// An hour: longer is a typing error rather than a slow card.
constexpr long long kLongestDelayMs = 3600000;

} // namespace

// Appends to the rules already held, and the order in the array is the order of precedence. An
// entry that throws leaves the ones before it in the list.
void Faults::add(const Json &rules, const std::string &where)
{
    if (!rules.is_array())
        fail(where, "应为数组");
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const std::string at = where + "[" + std::to_string(i) + "]";
        const Json &entry = rules[i];
        if (!entry.is_object() || !entry.contains("function") || !entry.at("function").is_string())
            fail(at, "应为含 function 的对象");
        FaultRule rule;
        rule.function = entry.at("function").get<std::string>();
        const sscard::contract::Function *function = sscard::contract::find(rule.function);
        if (rule.function != "*" && function == nullptr)
            fail(at, "没有这个驱动函数: " + printable(rule.function));
        if (entry.contains("status")) {
            if (!entry.at("status").is_number_integer())
                fail(at + ".status", "应为整数");
            const long long status = entry.at("status").get<long long>();
            if (status < -2147483647LL || status > 2147483647LL)
                fail(at + ".status", "超出 int 范围");
            rule.action.status = static_cast<int>(status);
            // With "*" no single function is known, so a positive status is refused there too: it
            // could be read as a handle or a length.
            if (status > 0 &&
                (function == nullptr || function->returns == sscard::contract::Returns::Handle ||
                 function->returns == sscard::contract::Returns::Length))
                fail(at + ".status", "此函数的正数结果表示长度或句柄,故障状态应 <= 0");
        }
        if (entry.contains("message")) {
            if (!entry.at("message").is_string())
                fail(at + ".message", "应为字符串");
            rule.action.message = entry.at("message").get<std::string>();
        }
        if (entry.contains("slot")) {
            if (entry.at("slot").is_string())
                rule.action.slot = slotNamed(entry.at("slot").get<std::string>());
            // A slot that is not a string and an unknown slot name both leave the field unset and
            // end here.
            if (!rule.action.slot)
                fail(at + ".slot", kSlotNames);
        }
        if (entry.contains("delayMs")) {
            const Json &delay = entry.at("delayMs");
            if (!delay.is_number_integer() || delay.get<long long>() < 0 ||
                delay.get<long long>() > kLongestDelayMs)
                fail(at + ".delayMs", "应为0到" + std::to_string(kLongestDelayMs) + "的整数");
            rule.action.delay = std::chrono::milliseconds(delay.get<long long>());
        }
        // A bare rule means a plain failure. The test asks for the presence of delayMs, not its
        // value, so an explicit 0 still lets the function run.
        if (!rule.action.status && !rule.action.slot && !entry.contains("delayMs"))
            rule.action.status = InjectedFault;
        if (rule.action.status && rule.action.message.empty() && *rule.action.status != Ok)
            rule.action.message = "模拟故障";
        // Absent keys keep the defaults: act from the first call, without end. A count of 0 gives
        // a rule that does not act.
        for (const auto &[name, field] :
             {std::pair<const char *, int *>{"after", &rule.after},
              std::pair<const char *, int *>{"count", &rule.remaining}}) {
            if (!entry.contains(name))
                continue;
            if (!entry.at(name).is_number_integer() || entry.at(name).get<long long>() < 0 ||
                entry.at(name).get<long long>() > 1000000)
                fail(at + "." + name, "应为0到1000000的整数");
            *field = static_cast<int>(entry.at(name).get<long long>());
        }
        rules_.push_back(rule);
    }
}

std::optional<FaultAction> Faults::next(std::string_view function)
{
    // The first rule ready to act wins, and later ones do not count that call. With after 2 and
    // count 1, calls 1 and 2 pass on to later rules, call 3 gets the action, and call 4 finds
    // remaining at 0.
    for (FaultRule &rule : rules_) {
        if (rule.function != "*" && rule.function != function)
            continue;
        if (rule.after > 0) {
            --rule.after;
            continue;
        }
        if (rule.remaining == 0)
            continue;
        // An endless rule stays at -1, which neither this test nor the one for 0 matches.
        if (rule.remaining > 0)
            --rule.remaining;
        return rule.action;
    }
    return std::nullopt;
}

} // namespace sim
