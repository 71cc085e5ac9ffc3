#include "simulator.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <string_view>
#include <thread>

extern char **environ;

namespace sim {

namespace contract = sscard::contract;

namespace {

constexpr const char kWriteBackFailed[] = "写回卡片映像失败,卡片未改变: ";

// The simulator's settings as the environment holds them, read again only
// when the environment changed: setenv, putenv and unsetenv add, replace or
// remove an entry of environ (or the array), which a look at the array, its
// end and the entries read shows, without reading any name.  Only a value
// written over in place, in a string given to putenv, goes unseen.
class EnvironmentWatch
{
public:
    // Whether the environment may have changed since the last read().
    bool changed() const
    {
        if (::environ != array_ || !read_)
            return true;
        if (array_ == nullptr)
            return false;
        if (array_[count_] != nullptr || (count_ > 0 && array_[count_ - 1] != last_))
            return true;
        for (const Entry &entry : entries_)
            if (entry.slot != nullptr && *entry.slot != entry.value)
                return true;
        return false;
    }

    Config read()
    {
        read_ = true;
        array_ = ::environ;
        count_ = 0;
        last_ = nullptr;
        entries_ = {};
        const std::array<std::string_view, 3> names = {kCardVariable, kFaultsVariable,
                                                       kTraceVariable};
        std::array<std::string, 3> values;
        for (char **slot = array_; slot != nullptr && *slot != nullptr; ++slot, ++count_) {
            last_ = *slot;
            for (std::size_t i = 0; i < names.size(); ++i) {
                // The first entry of a name is its value, as getenv() finds it.
                if (entries_[i].slot == nullptr &&
                    std::strncmp(*slot, names[i].data(), names[i].size()) == 0 &&
                    (*slot)[names[i].size()] == '=') {
                    entries_[i] = {slot, *slot};
                    values[i] = *slot + names[i].size() + 1;
                }
            }
        }
        return {values[0], values[1], values[2]};
    }

private:
    struct Entry
    {
        char **slot = nullptr; // null: the variable is not set
        char *value = nullptr;
    };

    bool read_ = false;
    char **array_ = nullptr;
    std::size_t count_ = 0;
    char *last_ = nullptr;
    std::array<Entry, 3> entries_{};
};

Json faultRules(const Json &document)
{
    if (document.is_array())
        return document;
    if (document.is_object() && document.contains("faults"))
        return document.at("faults");
    throw CardImageError("应为数组,或含 faults 数组的对象");
}

} // namespace

Simulator::Simulator(Config config)
    : config_(std::move(config))
{
    trace_.setPath(config_.tracePath);
    if (config_.cardPath.empty())
        adopt(defaultImage());
    refresh();
}

void Simulator::setTracePath(std::string path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    config_.tracePath = path;
    trace_.setPath(std::move(path));
}

Reply Simulator::call(contract::Id id, const CallArguments &arguments)
{
    const contract::Function &row = contract::function(id);
    const Handler &handler = handlerOf(id);
    std::lock_guard<std::mutex> lock(mutex_);
    Reply reply;
    try {
        reply = run(row, handler, arguments);
    } catch (const std::exception &e) {
        reply = failure(InternalError, std::string("模拟器内部错误: ") + e.what());
    } catch (...) {
        reply = failure(InternalError, "模拟器内部错误");
    }
    trace_.record(row, arguments, reply.status, reply.text);
    return reply;
}

Reply Simulator::run(const contract::Function &row, const Handler &handler,
                     const CallArguments &arguments)
{
    refresh();
    if (!devices_.image)
        return failure(ImageError, imageError_);
    if (!faultsError_.empty())
        return failure(ImageError, faultsError_);
    if (const std::optional<FaultAction> fault = faults_.next(row.name)) {
        std::this_thread::sleep_for(fault->delay);
        if (fault->slot)
            devices_.moveCard(*fault->slot);
        if (fault->status)
            return {*fault->status, fault->message};
    }
    if (!devices_.image->persist)
        return handler.run(devices_, arguments);
    // A persisting image is the card: a change starts from the image as it
    // is now, under the lock that every process takes to change it.
    const contract::Effect effect = handler.effect(arguments);
    std::optional<FileLock> lock;
    if (effect == contract::Effect::Changes) {
        try {
            lock.emplace(devices_.image->path);
        } catch (const std::exception &e) {
            return failure(WriteBackFailed, std::string(kWriteBackFailed) + e.what());
        }
        return runOnDiskImage(handler, arguments);
    }
    // Most calls change nothing: they run on the image as this process last
    // saw it (its stamp is checked at every call), without the lock.
    struct Before
    {
        std::size_t pinPadPosition;
        Reader reader;
    };
    const std::optional<Before> before =
        effect == contract::Effect::MayChange
            ? std::optional<Before>(Before{devices_.pinPadPosition, devices_.reader})
            : std::nullopt;
    const auto restore = [&] {
        if (before) {
            devices_.pinPadPosition = before->pinPadPosition;
            devices_.reader = before->reader;
        }
    };
    const std::uint64_t revision = devices_.image->card.revision;
    Reply reply = handler.run(devices_, arguments);
    if (devices_.image->card.revision == revision)
        return reply;
    try {
        lock.emplace(devices_.image->path);
    } catch (const std::exception &e) {
        restore();
        return writeBackFailed(e.what());
    }
    if (diskImageIsCurrent())
        return writeBack(std::move(reply));
    // Another process changed the card meanwhile: the call is run again, on
    // its change.
    restore();
    return runOnDiskImage(handler, arguments);
}

Reply Simulator::runOnDiskImage(const Handler &handler, const CallArguments &arguments)
{
    // By content: a file replaced twice within the clock's granularity can
    // show the old stamp again.  The cost is small beside the write-back's.
    refreshImage(Compare::Content);
    if (!devices_.image)
        return failure(ImageError, imageError_);
    const std::uint64_t revision = devices_.image->card.revision;
    Reply reply = handler.run(devices_, arguments);
    if (devices_.image->card.revision == revision)
        return reply;
    return writeBack(std::move(reply));
}

bool Simulator::diskImageIsCurrent() const
{
    try {
        return readRegularFile(config_.cardPath, "卡片映像").text == imageText_;
    } catch (const std::exception &) {
        return false;
    }
}

Reply Simulator::writeBack(Reply reply)
{
    try {
        FileContent written = saveImage(*devices_.image);
        imageStamp_ = written.stamp;
        imageText_ = std::move(written.text);
        return reply;
    } catch (const std::exception &e) {
        return writeBackFailed(e.what());
    }
}

Reply Simulator::writeBackFailed(const std::string &reason)
{
    // The card in memory goes back to what the image holds.
    imageText_.clear();
    refreshImage(Compare::Content);
    return failure(WriteBackFailed, std::string(kWriteBackFailed) + reason);
}

void Simulator::refresh()
{
    if (!config_.cardPath.empty())
        refreshImage();
    if (!config_.faultsPath.empty())
        refreshFaults();
}

void Simulator::refreshImage(Compare compare)
{
    const FileStamp now = stampOf(config_.cardPath);
    if (compare == Compare::Stamp && imageStamp_ && *imageStamp_ == now)
        return;
    try {
        FileContent content = readRegularFile(config_.cardPath, "卡片映像");
        imageStamp_ = content.stamp;
        if (devices_.image && content.text == imageText_)
            return;
        CardImage image = parseImageFile(content.text, config_.cardPath);
        imageText_ = std::move(content.text);
        imageError_.clear();
        adopt(std::move(image));
    } catch (const std::exception &e) {
        imageStamp_ = now;
        devices_.image.reset();
        imageText_.clear();
        imageError_ = std::string("卡片映像错误: ") + e.what();
    }
}

void Simulator::adopt(CardImage image)
{
    // The same card, changed by another process or by an editor: the reader
    // keeps its handles; a card in another slot is a card moved.
    if (devices_.image) {
        devices_.moveCard(image.card.slot);
        if (image.pinPad != devices_.image->pinPad)
            devices_.pinPadPosition = 0;
    }
    Json rules = image.document.contains("faults") ? image.document.at("faults") : Json();
    devices_.image = std::move(image);
    if (rules != imageRules_) {
        imageRules_ = std::move(rules);
        rebuildFaults();
    }
}

void Simulator::refreshFaults()
{
    const FileStamp now = stampOf(config_.faultsPath);
    if (faultsStamp_ && *faultsStamp_ == now)
        return;
    faultsStamp_ = now;
    fileRules_ = Json();
    faultsFileError_.clear();
    try {
        const FileContent content = readRegularFile(config_.faultsPath, "故障配置");
        faultsStamp_ = content.stamp;
        try {
            fileRules_ = faultRules(parseJson(content.text));
        } catch (const CardImageError &e) {
            throw CardImageError(printable(config_.faultsPath) + ": " + e.what());
        }
    } catch (const std::exception &e) {
        faultsFileError_ = e.what();
    }
    rebuildFaults();
}

void Simulator::rebuildFaults()
{
    faults_ = Faults();
    faultsError_.clear();
    if (!faultsFileError_.empty()) {
        faultsError_ = "故障配置错误: " + faultsFileError_;
        return;
    }
    try {
        if (!imageRules_.is_null())
            faults_.add(imageRules_, "faults");
        if (!fileRules_.is_null())
            faults_.add(fileRules_, printable(config_.faultsPath));
    } catch (const std::exception &e) {
        faultsError_ = std::string("故障配置错误: ") + e.what();
    }
}

std::shared_ptr<Simulator> driver()
{
    struct Current
    {
        std::mutex mutex;
        EnvironmentWatch environment;
        std::shared_ptr<Simulator> simulator;
    };
    // Never destroyed, and libcrypto's clean-up at exit is turned off (before
    // anything else uses it, if the library's constructor did not already):
    // a program that exits while other threads are inside driver calls must
    // not pull the card or the ciphers from under them.
    static Current *const current = [] {
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        return new Current;
    }();
    std::lock_guard<std::mutex> lock(current->mutex);
    std::shared_ptr<Simulator> &simulator = current->simulator;
    if (simulator && !current->environment.changed())
        return simulator;
    const Config config = current->environment.read();
    if (!simulator || simulator->config().cardPath != config.cardPath ||
        simulator->config().faultsPath != config.faultsPath)
        simulator = std::make_shared<Simulator>(config);
    else if (simulator->config().tracePath != config.tracePath)
        simulator->setTracePath(config.tracePath);
    return simulator;
}

} // namespace sim
