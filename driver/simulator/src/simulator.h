// The simulated driver: one card image, the reader, the chains, faults and
// the trace, behind one method per driver function.  The C entry points are a
// thin layer over the process-wide instance that driver() answers.
#pragma once

#include "cardimage.h"
#include "chains.h"
#include "faults.h"
#include "hsm.h"
#include "reader.h"
#include "status.h"
#include "trace.h"

#include <cstdint>
#include <functional>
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

// The environment variables that configure the process-wide simulator.
constexpr const char kCardVariable[] = "SSCARD_SIM_CARD";
constexpr const char kFaultsVariable[] = "SSCARD_SIM_FAULTS";
constexpr const char kTraceVariable[] = "SSCARD_SIM_TRACE";

constexpr std::size_t kMaxInput = 65536;

class Simulator
{
public:
    explicit Simulator(Config config);

    const Config &config() const { return config_; }
    void setTracePath(std::string path);

    Reply readCardBas(int cardType);
    Reply readCard(int cardType, int certificationType, const char *checkInfo,
                   const char *fileAddress);
    Reply writeCard(int cardType, const char *checkInfo, const char *fileAddress, const char *data);
    Reply readDebitRecord(int cardType);
    Reply doDebit(int cardType, const char *checkInfo, const char *debitInfo);
    Reply verifyPin(int cardType);
    Reply changePin(int cardType);
    Reply reloadPin(int cardType, const char *checkInfo);
    Reply unblockPin(int cardType, const char *checkInfo);

    Reply readCardBasStep1(int cardType);
    Reply readCardBasStep1ToStep2(const char *hsm1Data);
    Reply readCardBasStep2(const char *authenticationData);
    Reply readCardStep1(int cardType, const char *checkInfo, const char *fileAddress);
    Reply readCardStep1ToStep2(const char *hsm1Result);
    Reply readCardStep2(const char *authenticationData);
    Reply writeCardStep1(int cardType, const char *checkInfo, const char *fileAddress);
    Reply writeCardStep1ToStep2(const char *hsm1Result);
    Reply writeCardStep2(const char *authenticationData, const char *data);
    Reply doDebitStep1(int cardType, const char *checkInfo, const char *debitInfo);
    Reply doDebitStep1ToStep2(const char *hsm1Result);
    Reply doDebitStep2(const char *macData);
    Reply reloadPinStep1(int cardType, const char *checkInfo);
    Reply reloadPinStep1ToStep2(const char *hsm1Data);
    Reply reloadPinStep2(const char *authenticationData);
    Reply reloadPinStep2ToStep3(const char *hsm2Data);
    Reply reloadPinStep3(const char *commandData);
    Reply unblockPinStep1(int cardType, const char *checkInfo);
    Reply unblockPinStep1ToStep2(const char *hsm1Data);
    Reply unblockPinStep2(const char *authenticationData);
    Reply unblockPinStep2ToStep3(const char *hsm2Data);
    Reply unblockPinStep3(const char *commandData);

    // Reader functions answer their int in status, and their bytes or text
    // (ATR, response, information, PIN-pad entry) in text.
    Reply readerOpen(const char *deviceName);
    Reply readerClose(std::int64_t handle);
    Reply readerLibinfo();
    Reply readerVersion(std::int64_t handle);
    Reply readerDeviceId(std::int64_t handle);
    Reply readerPassword(std::int64_t handle, int promptMode, int maxLength, int timeoutSeconds);
    Reply readerStatus(std::int64_t handle, int seat);
    Reply readerPowerOn(std::int64_t handle, int seat);
    Reply readerPowerOff(std::int64_t handle, int seat);
    Reply readerApplication(std::int64_t handle, int seat, std::int64_t length,
                            const unsigned char *command);

private:
    // Whether a call may change what a persisting card writes back; such a
    // call runs under the image's lock, on the image as it is on disk.
    enum class Access { Reads, Changes };

    template <typename Body>
    Reply call(const char *function, const TraceArgs &args, Access access, Body body);
    template <typename Body> Reply call(const char *function, const TraceArgs &args, Body body)
    {
        return call(function, args, Access::Reads, body);
    }
    template <typename Body> Reply change(const char *function, const TraceArgs &args, Body body)
    {
        return call(function, args, Access::Changes, body);
    }
    Reply run(const char *function, Access access, const std::function<Reply()> &body);
    // Takes the card image and the fault file afresh when their files changed.
    void refresh();
    // Whether the image file changed: by its stamp, or by what it holds.
    enum class Compare { Stamp, Content };
    void refreshImage(Compare compare = Compare::Stamp);
    void adopt(CardImage image);
    void refreshFaults();
    void rebuildFaults();
    Reply writeBack(Reply reply);
    void moveCard(Slot slot);

    Reply findCard(int cardType) const;
    Reply cardPresent() const;
    std::optional<std::string> nextPinPadEntry();
    Hsm hsm() const;
    Reply handleCheck(std::int64_t handle) const;

    Config config_;
    std::mutex mutex_;
    std::optional<CardImage> image_;
    std::optional<FileStamp> imageStamp_; // of the version read or refused; none: not yet
    std::string imageText_; // the image file's text that image_ was read from or written as
    std::string imageError_;
    Json imageRules_; // the image's own fault rules, null when none
    Json fileRules_;  // those of the fault file
    std::optional<FileStamp> faultsStamp_;
    std::string faultsFileError_;
    std::string faultsError_;
    Faults faults_;
    Trace trace_;
    CardChains chains_;
    Reader reader_;
    std::size_t pinPadPosition_ = 0;
};

// The process-wide simulator, configured from the environment.  A change of
// SSCARD_SIM_CARD or SSCARD_SIM_FAULTS between two calls starts a fresh one
// (a new card in a new reader), which is how tests get a clean card; a
// change of the files they name is taken by the running one.
std::shared_ptr<Simulator> driver();

// Text of a C argument: null, or longer than kMaxInput, is refused.
Parsed<std::string_view> argument(const char *text, const char *name);

} // namespace sim
