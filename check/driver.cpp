#include "driver.h"

#include "callrecord.h"
#include "utf8.h"

#include <dlfcn.h>

#include <algorithm>

namespace sscard::check {

using contract::Kind;

MissingFunction::MissingFunction(contract::Id function)
    : std::runtime_error(std::string(contract::function(function).name) + " is not exported")
    , id(function)
{
}

std::string Answer::describe() const
{
    std::string text = std::to_string(status);
    const contract::Parameter *parameter = contract::function(function).answerBuffer();
    if (parameter == nullptr)
        return text;
    if (parameter->kind == Kind::BytesOut)
        return bytes.empty() ? text
                             : text + ": " + contract::Value::hex(bytes.data(), bytes.size()).text;
    const contract::Value value = parameter->kind == Kind::SecretTextOut
                                      ? contract::Value::masked(this->text)
                                      : contract::Value::quoted(this->text);
    return text + " \"" + value.text + "\"";
}

Driver::Driver(const std::string &path, Channel &channel)
    : m_channel(channel)
{
    m_channel.enterLoading();
    m_library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    m_channel.leave();
    if (m_library == nullptr) {
        const char *error = dlerror();
        throw LoadError(error ? error : "dlopen failed");
    }
    for (const contract::Function &function : contract::functions())
        m_symbols[index(function.id)] = dlsym(m_library, std::string(function.name).c_str());
}

// The library stays loaded: a driver's threads may still run in it until the
// child process ends.
Driver::~Driver() = default;

void *Driver::symbol(contract::Id id) const
{
    void *address = m_symbols[index(id)];
    if (address == nullptr)
        throw MissingFunction(id);
    return address;
}

GuardedBuffer &Driver::buffer(std::size_t size)
{
    std::unique_ptr<GuardedBuffer> &buffer = m_buffers[size];
    if (!buffer)
        buffer = std::make_unique<GuardedBuffer>(size);
    return *buffer;
}

void Driver::inspect(Answer &answer, const GuardedBuffer *buffer) const
{
    const contract::Function &function = contract::function(answer.function);
    const contract::Parameter *parameter = function.answerBuffer();
    if (parameter == nullptr)
        return;
    const std::string size = std::to_string(parameter->size);
    const std::string name(parameter->name);
    if (parameter->kind == Kind::BytesOut) {
        if (!answer.succeeded)
            return;
        const auto length = static_cast<std::size_t>(answer.status);
        if (length > parameter->size)
            answer.problems.push_back("answered a length of " + std::to_string(length) +
                                      ", beyond its " + size + "-byte buffer (" + name + ")");
        const std::size_t kept = std::min(length, parameter->size);
        answer.bytes.assign(buffer->data(), buffer->data() + kept);
        answer.wroteBeyondLength =
            std::any_of(buffer->data() + kept, buffer->data() + parameter->size,
                        [](unsigned char byte) { return byte != 0; });
        if (answer.wroteBeyondLength)
            answer.problems.push_back("wrote bytes after the " + std::to_string(length) +
                                      " it answered into its " + size + "-byte buffer (" + name +
                                      ")");
    } else {
        const char *text = buffer->text();
        const void *terminator = std::memchr(text, '\0', parameter->size);
        answer.terminated = terminator != nullptr;
        answer.text.assign(text, answer.terminated ? static_cast<const char *>(terminator) - text
                                                   : parameter->size);
        if (!answer.terminated)
            answer.problems.push_back("left no terminator within its " + size + "-byte buffer (" +
                                      name + ")");
        else if (!contract::utf8::isValid(answer.text))
            answer.problems.push_back("answered text that is not valid UTF-8");
        if (function.isCardFunction() && !answer.succeeded && answer.text.empty())
            answer.problems.push_back("failed without a message");
    }
    for (const std::string &problem : answer.problems)
        m_channel.send({{"answer", {{"function", function.name}, {"problem", problem}}}});
}

} // namespace sscard::check
