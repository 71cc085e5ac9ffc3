#include "driver.h"

#include "answercheck.h"
#include "callrecord.h"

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

std::string Answer::describe() const
{
    std::string text = std::to_string(status);
    const contract::Parameter *parameter = contract::function(function).answerBuffer();
    if (parameter == nullptr)
        return text;
    if (parameter->kind == Kind::BytesOut)
        return bytes.empty() ? text
                             : text + ": " + kit::Value::hex(bytes.data(), bytes.size()).text;
    const kit::Value value = parameter->kind == Kind::SecretTextOut
                                 ? kit::Value::masked(this->text)
                                 : kit::Value::quoted(this->text);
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

kit::FencedBuffer &Driver::buffer(std::size_t size)
{
    std::unique_ptr<kit::FencedBuffer> &buffer = m_buffers[size];
    if (!buffer)
        buffer = std::make_unique<kit::FencedBuffer>(size);
    return *buffer;
}

void Driver::inspect(Answer &answer, const kit::FencedBuffer *buffer,
                     std::optional<int> versionLength) const
{
    const contract::Function &function = contract::function(answer.function);
    const contract::Parameter *parameter = function.answerBuffer();
    if (parameter == nullptr)
        return;
    if (parameter->kind == Kind::BytesOut) {
        if (answer.succeeded)
            answer.bytes.assign(buffer->data(),
                                buffer->data() + std::min(static_cast<std::size_t>(answer.status),
                                                          parameter->size));
    } else {
        answer.text = kit::bufferText(buffer->data(), parameter->size);
        answer.terminated = answer.text.size() < parameter->size;
    }
    // The contract's checks read a guard zone behind the buffer; this
    // buffer ends at an inaccessible page instead, which stops any write
    // past it, so they see a copy with an untouched zone.
    std::vector<unsigned char> copy(parameter->size + kit::kGuardSize, kit::kGuardByte);
    std::memcpy(copy.data(), buffer->data(), parameter->size);
    answer.problems = kit::checkAnswer(function, answer.status, copy.data(), versionLength);
    for (const std::string &problem : answer.problems)
        m_channel.send({{"answer", {{"function", function.name}, {"problem", problem}}}});
}

} // namespace sscard::check
