// The simulated driver: the devices (card image, reader, chains) behind the
// work every driver call shares, written once for all functions: the lock,
// the image and fault files kept current, fault rules, the trace and the
// write-back of a persisting card.  What each function does is its
// behaviour (behaviours.cpp), found by its contract id.
#pragma once

#include "arguments.h"
#include "behaviours.h"
#include "cardimage.h"
#include "devices.h"
#include "faults.h"
#include "simulator/simulatorenvironment.h"
#include "status.h"
#include "trace.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sim {

struct Config
{
    std::string cardPath;   // empty: the compiled-in card
    std::string faultsPath; // empty: only the card image's faults
    std::string tracePath;  // empty: no trace
};

class Simulator
{
public:
    explicit Simulator(Config config);

    const Config &config() const { return config_; }
    void setTracePath(std::string path);

    // One call of a driver function, with its C arguments in the order of
    // its contract row.  The Reply holds the status and the text (result,
    // message, ATR or response) that the entry point copies into the
    // caller's buffer.
    Reply call(sscard::contract::Id id, const CallArguments &arguments);
    // The same with the function's leading arguments up to its last input;
    // the answer buffers after them stay null.
    template <sscard::contract::Id I, typename... Inputs> Reply call(Inputs... inputs)
    {
        return call(I, inputsOf<I>(inputs...));
    }

private:
    Reply run(const sscard::contract::Function &row, const Handler &handler,
              const CallArguments &arguments);
    // Runs the call on the image as it is on disk and writes a change back;
    // the caller holds the image's lock.
    Reply runOnDiskImage(const Handler &handler, const CallArguments &arguments);
    // Whether the image file still holds what the card was read from.
    bool diskImageIsCurrent() const;
    // Takes the card image and the fault file afresh when their files changed.
    void refresh();
    // Whether the image file changed: by its stamp, or by what it holds.
    enum class Compare { Stamp, Content };
    void refreshImage(Compare compare = Compare::Stamp);
    void adopt(CardImage image);
    void refreshFaults();
    void rebuildFaults();
    Reply writeBack(Reply reply);
    Reply writeBackFailed(const std::string &reason);

    Config config_;
    std::mutex mutex_;
    Devices devices_;
    std::optional<FileStamp> imageStamp_; // of the version read or refused; none: not yet
    std::string imageText_; // the image file's text that the card was read from or written as
    std::string imageError_;
    Json imageRules_; // the image's own fault rules, null when none
    Json fileRules_;  // those of the fault file
    std::optional<FileStamp> faultsStamp_;
    std::string faultsFileError_;
    std::string faultsError_;
    Faults faults_;
    Trace trace_;
};

// The process-wide simulator, configured from the environment.  A change of
// SSCARD_SIM_CARD or SSCARD_SIM_FAULTS between two calls starts a fresh one
// (a new card in a new reader), which is how tests get a clean card; a
// change of the files they name is taken by the running one.  It is never
// destroyed, nor is libcrypto cleaned up at exit: a program may exit while
// other threads are inside driver calls.
std::shared_ptr<Simulator> driver();

} // namespace sim
