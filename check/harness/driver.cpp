#include "driver.h"
#include "driverfolder.h"

#include "answercheck.h"
#include "callrecord.h"
#include "masking.h"

#include <dlfcn.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace sscard::check {

using contract::Kind;

MissingFunction::MissingFunction(contract::Id function)
    : std::runtime_error(std::string(contract::function(function).name) + " is not exported")
    , id(function)
{
}

UnusableFunction::UnusableFunction(contract::Id function, const std::string &why)
    : std::runtime_error(why)
    , id(function)
{
}

namespace {

bool g_cardholderDataShown = false;

} // namespace

void showCardholderData(bool shown)
{
    g_cardholderDataShown = shown;
}

std::string cardholder(std::string_view data)
{
    return g_cardholderDataShown ? std::string(data) : kit::maskCardholderData(data);
}

// A card function's successful answer is the cardholder's data; its failure
// message, and every reader function's answer, are the driver's own words.
// An APDU response is card data but for its status word.
std::string Answer::describe() const
{
    std::string text = std::to_string(status);
    const contract::Parameter *parameter = contract::function(function).answerBuffer();
    if (parameter == nullptr)
        return text;
    if (parameter->kind == Kind::BytesOut) {
        if (bytes.empty())
            return text;
        if (function != contract::Id::ICC_Reader_Application || bytes.size() < 2)
            return text + ": " + kit::Value::hex(bytes.data(), bytes.size()).text;
        return text + ": " + cardholder(kit::Value::hex(bytes.data(), bytes.size() - 2).text) +
               kit::Value::hex(bytes.data() + bytes.size() - 2, 2).text;
    }
    if (parameter->kind == Kind::SecretTextOut)
        return text + " \"" + kit::Value::masked(this->text).text + "\"";
    const bool cardData = contract::function(function).isCardFunction() && succeeded;
    return text + " \"" + kit::quotable(cardData ? cardholder(this->text) : this->text) + "\"";
}

Driver::Driver(const std::string &path, Channel &channel,
               std::map<contract::Id, std::string> unusable)
    : path_(path)
    , channel_(channel)
    , unusable_(std::move(unusable))
{
    channel_.enterLoading();
    library_ = openWithItsFolder(path, RTLD_NOW | RTLD_LOCAL);
    channel_.leave();
    if (library_ == nullptr) {
        const char *error = dlerror();
        throw LoadError(error ? error : "dlopen failed");
    }
    for (const contract::Function &function : contract::functions())
        symbols_[index(function.id)] = dlsym(library_, std::string(function.name).c_str());
}

// The library stays loaded: a driver's threads may still run in it until the
// child process ends.
Driver::~Driver() = default;

void *Driver::symbol(contract::Id id) const
{
    void *address = symbols_[index(id)];
    if (address == nullptr)
        throw MissingFunction(id);
    return address;
}

void Driver::inspect(Answer &answer, const kit::CallFrame &frame) const
{
    const contract::Function &function = contract::function(answer.function);
    if (function.answerBuffer() == nullptr)
        return;
    const std::string_view bytes = frame.bytes(answer.status);
    answer.bytes.assign(bytes.begin(), bytes.end());
    answer.text = frame.text();
    answer.terminated = frame.terminated();
    answer.versionLength = frame.versionLength().value_or(0);
    answer.overrunBytes = frame.bytesPastEnd();
    answer.problems = frame.faults(answer.status);
    for (const std::string &problem : answer.problems)
        channel_.send({{"answer",
                        {{"function", function.name},
                         {"problem", problem},
                         {"overrunBytes", answer.overrunBytes}}}});
}

} // namespace sscard::check
