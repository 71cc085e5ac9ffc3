/*
 * Runs the card's half of the challenge-and-answer operations. Step 1 issues a random challenge
 * and keeps in the chain's Session what was asked for; step 2 must return that challenge with a
 * code made under the right key, and the two PIN chains then issue a second challenge for step 3.
 * Only issue and end alter the challenge and the awaited step, so a chain has at most one
 * challenge in force and it serves at most once. Each chain has its own session, so several can be
 * under way together. The final step acts on the card once its code has been verified.
 */
#include "chains.h"

#include "hsm.h"
#include "protocol.h"

#include <openssl/crypto.h>

namespace sim {

namespace {

// Limits each chain's memory of old challenges. One that has dropped off the list is still
// refused, but as a mismatch or a step-order error instead of a stale challenge.
constexpr std::size_t kSpentKept = 32;

// "authentication code + challenge" of 32 hexadecimal digits.
struct AuthData
{
    Bytes code;
    Bytes challenge;
};

// The size is checked before the split, so middle lies within the buffer. The text in what opens
// the error message and tells which input was malformed.
Parsed<AuthData> parseAuthData(std::string_view text, const std::string &what)
{
    const std::optional<Bytes> bytes = fromHex(text);
    const std::size_t size = protocol::kAuthSize + protocol::kChallengeSize;
    if (!bytes || bytes->size() != size)
        return {Error{what + "格式错误: 应为32位十六进制(鉴别数据16位+随机数16位),收到" +
                      std::to_string(text.size()) + "位"}};
    const auto middle = bytes->begin() + static_cast<long>(protocol::kAuthSize);
    return {AuthData{Bytes(bytes->begin(), middle), Bytes(middle, bytes->end())}};
}

// Compared in constant time, as a card does.
bool sameCode(const Bytes &a, const Bytes &b)
{
    // CRYPTO_memcmp reads the same count from both buffers, so the lengths must be found equal
    // first.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

CardChains::Session &CardChains::session(Chain chain)
{
    // The enumerator's value is the index, so a new Chain needs a larger sessions_ array.
    return sessions_[static_cast<std::size_t>(chain)];
}

// Ends the previous run first, so a challenge that was left unanswered joins the spent list and is
// later reported as stale. The address, debit and number are not touched; callers set them after
// this returns.
Bytes CardChains::issue(Chain chain, int awaiting)
{
    Session &s = session(chain);
    end(chain);
    s.challenge = randomBytes(protocol::kChallengeSize);
    s.awaiting = awaiting;
    return s.challenge;
}

// With no challenge in force nothing is added to the spent list, so repeated calls do not push out
// real entries. The address, debit and number of the run stay as they were.
void CardChains::end(Chain chain)
{
    Session &s = session(chain);
    if (!s.challenge.empty()) {
        s.spent.push_front(s.challenge);
        if (s.spent.size() > kSpentKept)
            s.spent.pop_back();
    }
    s.challenge.clear();
    s.awaiting = 0;
}

void CardChains::reset()
{
    for (std::size_t i = 0; i < sessions_.size(); ++i)
        end(static_cast<Chain>(i));
}

Reply CardChains::stepOrder(Chain chain, int step)
{
    const Session &s = session(chain);
    if (s.awaiting == 0)
        return failure(StepOrder, "步骤顺序错误: 没有进行中的第1步(或卡片已复位),请先执行第1步");
    if (s.awaiting != step)
        return failure(StepOrder, "步骤顺序错误: 应执行第" + std::to_string(s.awaiting) +
                                      "步,不是第" + std::to_string(step) + "步");
    return success();
}

bool CardChains::spent(Chain chain, const Bytes &challenge)
{
    for (const Bytes &old : session(chain).spent)
        if (sameCode(old, challenge))
            return true;
    return false;
}

// Tells an outdated answer from a wrong one. If challenge A was issued and then B, answering A
// finds step 2 awaited, differs from B, uses B up and is reported as stale because A is on the
// spent list. A value that this chain did not issue is reported as a mismatch.
Reply CardChains::answerChallenge(Chain chain, int step, const Bytes &challenge)
{
    const Reply stale =
        failure(StaleChallenge, "随机数已失效: 它属于之前的一次流程或已用过,请重新执行第1步");
    // Comes before the order check, so that a repeated answer is reported as stale and not as a
    // missing step 1.
    if (session(chain).awaiting == 0 && spent(chain, challenge))
        return stale;
    // A wrong step returns before end, so the challenge in force survives it.
    Reply order = stepOrder(chain, step);
    if (!order.ok())
        return order;
    // Must be compared before end, which clears the challenge. As end also puts it on the spent
    // list, a match has to return before that list is searched.
    const bool current = sameCode(challenge, session(chain).challenge);
    end(chain);
    if (current)
        return success();
    if (spent(chain, challenge))
        return stale;
    return failure(ChallengeMismatch, "随机数与卡片发出的不符(数据被修改?),请重新执行第1步");
}

Reply CardChains::basicInfoStep1(Card &)
{
    return success(toHex(issue(Chain::BasicInfo, 2)));
}

Reply CardChains::basicInfoStep2(Card &card, std::string_view authentication)
{
    const std::vector<std::string> parts = splitFields(authentication);
    if (parts.size() != 2 || authentication.back() != '|')
        return failure(
            FormatError,
            "认证数据格式错误: 应为\"内部认证鉴别数据+原始数据|外部认证鉴别数据+原始数据|\"");
    const Parsed<AuthData> internal = parseAuthData(parts[0], "内部认证数据");
    if (!internal.ok())
        return failure(FormatError, internal.error());
    const Parsed<AuthData> external = parseAuthData(parts[1], "外部认证数据");
    if (!external.ok())
        return failure(FormatError, external.error());
    // Only the external half answers the card's challenge. The internal half brings its own, over
    // which the card recomputes the code with the internalAuth key.
    Reply answered = answerChallenge(Chain::BasicInfo, 2, external.value().challenge);
    if (!answered.ok())
        return answered;
    if (!sameCode(internal.value().code, protocol::authCode(card.algorithm, card.keys.internalAuth,
                                                            internal.value().challenge)))
        return failure(AuthFailed, "内部认证失败: 内部认证鉴别数据与卡片计算的不符");
    if (!sameCode(external.value().code, protocol::authCode(card.algorithm, card.keys.externalAuth,
                                                            external.value().challenge)))
        return failure(AuthFailed, "外部认证失败: 外部认证鉴别数据不正确");
    return success(card.basicInfoText());
}

// The old run ends before the checks, so a refused step 1 leaves no earlier challenge to be
// answered. The new one is issued last, once the caller and the address have passed.
Reply CardChains::fileStep1(Chain chain, Card &card, std::string_view checkInfo,
                            std::string_view fileAddress)
{
    end(chain);
    Reply checked = card.checkCheckInfo(checkInfo);
    if (!checked.ok())
        return checked;
    const Parsed<FileAddress> address = parseFileAddress(fileAddress);
    if (!address.ok())
        return failure(FormatError, address.error());
    checked = card.checkAddress(address.value());
    if (!checked.ok())
        return checked;
    const Bytes challenge = issue(chain, 2);
    // Kept so that step 2 works on the address checked here; its caller cannot name another.
    session(chain).address = address.value();
    return success(toHex(challenge));
}

Reply CardChains::readCardStep1(Card &card, std::string_view checkInfo,
                                std::string_view fileAddress)
{
    return fileStep1(Chain::ReadCard, card, checkInfo, fileAddress);
}

Reply CardChains::readCardStep2(Card &card, std::string_view authentication)
{
    // A malformed answer returns here and leaves the challenge in force, while a well-formed one
    // with a wrong code uses it up.
    const Parsed<AuthData> auth = parseAuthData(authentication, "认证数据");
    if (!auth.ok())
        return failure(FormatError, auth.error());
    const FileAddress address = session(Chain::ReadCard).address;
    Reply answered = answerChallenge(Chain::ReadCard, 2, auth.value().challenge);
    if (!answered.ok())
        return answered;
    if (!sameCode(auth.value().code,
                  protocol::authCode(card.algorithm, card.keys.read, auth.value().challenge)))
        return failure(AuthFailed, "外部认证失败: 鉴别数据不正确");
    return card.readItems(address);
}

Reply CardChains::writeCardStep1(Card &card, std::string_view checkInfo,
                                 std::string_view fileAddress)
{
    return fileStep1(Chain::WriteCard, card, checkInfo, fileAddress);
}

Reply CardChains::writeCardStep2(Card &card, std::string_view authentication, std::string_view data)
{
    const FileAddress address = session(Chain::WriteCard).address;
    const Parsed<WriteData> values = parseWriteData(data);
    // The data is checked first, so that a typing error in it costs no challenge.
    if (session(Chain::WriteCard).awaiting == 2) {
        if (!values.ok())
            return failure(FormatError, values.error());
        Reply checked = card.checkWrite(address, values.value());
        if (!checked.ok())
            return checked;
    }
    const Parsed<AuthData> auth = parseAuthData(authentication, "认证数据");
    if (!auth.ok())
        return failure(FormatError, auth.error());
    Reply answered = answerChallenge(Chain::WriteCard, 2, auth.value().challenge);
    if (!answered.ok())
        return answered;
    if (!sameCode(auth.value().code,
                  protocol::authCode(card.algorithm, card.keys.write, auth.value().challenge)))
        return failure(AuthFailed, "外部认证失败: 鉴别数据不正确");
    // Guards values.value() below, since the earlier check ran only while step 2 was awaited.
    if (!values.ok())
        return failure(FormatError, values.error());
    return card.writeItems(address, values.value());
}

Reply CardChains::debitStep1(Card &card, std::string_view checkInfo, std::string_view debitInfo)
{
    end(Chain::Debit);
    Reply checked = card.checkCheckInfo(checkInfo);
    if (!checked.ok())
        return checked;
    const Parsed<DebitInfo> debit = parseDebitInfo(debitInfo);
    if (!debit.ok())
        return failure(FormatError, debit.error());
    const Bytes challenge = issue(Chain::Debit, 2);
    Session &s = session(Chain::Debit);
    s.debit = debit.value();
    // The number is only proposed here and the counter stays as it is: with a counter of 41, this
    // run is for transaction 42.
    s.number = card.debitCounter + 1;
    return success(debitHsm1Text(challenge, s.number, s.debit));
}

Reply CardChains::debitStep2(Card &card, std::string_view mac)
{
    const Parsed<AuthData> auth = parseAuthData(mac, "MAC数据");
    if (!auth.ok())
        return failure(FormatError, auth.error());
    // Copied before the run is ended, so the checks below do not depend on what end clears.
    const Session s = session(Chain::Debit);
    Reply answered = answerChallenge(Chain::Debit, 2, auth.value().challenge);
    if (!answered.ok())
        return answered;
    // If step 1 saw a counter of 41, s.number is 42. Should the counter have reached 42 since
    // then, the sum is 43 and the run is refused, so one number is not used twice.
    if (card.debitCounter + 1 != s.number)
        return failure(StepOrder, "第1步之后卡上又有一笔交易,请重新执行第1步");
    // The MAC is recomputed from what step 1 stored, so a code made for another amount or number
    // does not match.
    if (!sameCode(auth.value().code, protocol::debitMac(card.algorithm, card.keys.purchase,
                                                        auth.value().challenge, s.number, s.debit)))
        return failure(AuthFailed, "MAC校验失败: 交易数据与第1步不符或MAC不正确");
    return card.debit(s.debit);
}

Reply CardChains::pinStep1(Chain chain, Card &card, std::string_view checkInfo)
{
    end(chain);
    Reply checked = card.checkCheckInfo(checkInfo);
    if (!checked.ok())
        return checked;
    return success(toHex(issue(chain, 2)));
}

Reply CardChains::reloadPinStep1(Card &card, std::string_view checkInfo)
{
    return pinStep1(Chain::ReloadPin, card, checkInfo);
}

Reply CardChains::unblockPinStep1(Card &card, std::string_view checkInfo)
{
    return pinStep1(Chain::UnblockPin, card, checkInfo);
}

// Success replaces the answered challenge with a fresh one and makes step 3 the next. The card's
// own PUK goes into the expected code, so a wrong PUK shows up as a wrong code.
Reply CardChains::pinStep2(Chain chain, Card &card, std::string_view authentication)
{
    const Parsed<AuthData> auth = parseAuthData(authentication, "PUK认证数据");
    if (!auth.ok())
        return failure(FormatError, auth.error());
    Reply answered = answerChallenge(chain, 2, auth.value().challenge);
    if (!answered.ok())
        return answered;
    if (!sameCode(auth.value().code, protocol::pukAuthCode(card.algorithm, card.keys.pinAdmin,
                                                           auth.value().challenge, card.pin.puk)))
        return failure(AuthFailed, "PUK认证失败: 鉴别数据不正确");
    return success(toHex(issue(chain, 3)));
}

Reply CardChains::reloadPinStep2(Card &card, std::string_view authentication)
{
    return pinStep2(Chain::ReloadPin, card, authentication);
}

Reply CardChains::unblockPinStep2(Card &card, std::string_view authentication)
{
    return pinStep2(Chain::UnblockPin, card, authentication);
}

// The command carries no challenge; its MAC is checked against the one from step 2. Errors of
// order, length or header return before the run is ended, so the command can be sent again,
// whereas later failures need a new step 1.
Reply CardChains::reloadPinStep3(Card &card, std::string_view command)
{
    Reply order = stepOrder(Chain::ReloadPin, 3);
    if (!order.ok())
        return order;
    // The encrypted PIN is one cipher block, so the expected length depends on the algorithm: 16
    // bytes of it for SM4, 8 for 3DES.
    const std::size_t block = blockSize(card.algorithm);
    const std::size_t size = protocol::kHeaderSize + block + protocol::kCommandMacSize;
    const std::optional<Bytes> bytes = fromHex(command);
    if (!bytes || bytes->size() != size)
        return failure(FormatError, "命令数据格式错误: 应为" + std::to_string(size * 2) +
                                        "位十六进制(命令头+加密数据+MAC),收到" +
                                        std::to_string(command.size()) + "位");
    const Bytes header = take(*bytes, protocol::kHeaderSize);
    if (header != protocol::reloadHeader(block))
        return failure(FormatError, "命令头错误: 应为" + toHex(protocol::reloadHeader(block)));
    const Bytes body = take(*bytes, size - protocol::kCommandMacSize);
    const Bytes mac(bytes->end() - static_cast<long>(protocol::kCommandMacSize), bytes->end());
    // Must be copied before end, which clears it.
    const Bytes challenge = session(Chain::ReloadPin).challenge;
    end(Chain::ReloadPin);
    // Covers the header and the encrypted PIN, and is checked before decryption, so altered data
    // does not reach parsePinBlock.
    if (!sameCode(mac, protocol::commandMac(card.algorithm, card.keys.pinAdmin, challenge, body)))
        return failure(AuthFailed, "MAC校验失败: 命令数据被修改或来自之前的流程,请重新执行第1步");
    const Bytes encrypted(body.begin() + static_cast<long>(protocol::kHeaderSize), body.end());
    const std::optional<std::string> pin =
        protocol::parsePinBlock(decryptEcb(card.algorithm, card.keys.pinAdmin, encrypted));
    if (!pin)
        return failure(FormatError, "加密的PIN数据格式错误");
    return card.reloadPin(*pin);
}

Reply CardChains::unblockPinStep3(Card &card, std::string_view command)
{
    Reply order = stepOrder(Chain::UnblockPin, 3);
    if (!order.ok())
        return order;
    const std::size_t size = protocol::kHeaderSize + protocol::kCommandMacSize;
    const std::optional<Bytes> bytes = fromHex(command);
    if (!bytes || bytes->size() != size)
        return failure(FormatError, "命令数据格式错误: 应为" + std::to_string(size * 2) +
                                        "位十六进制(命令头+MAC),收到" +
                                        std::to_string(command.size()) + "位");
    const Bytes header = take(*bytes, protocol::kHeaderSize);
    if (header != protocol::unblockHeader())
        return failure(FormatError, "命令头错误: 应为" + toHex(protocol::unblockHeader()));
    const Bytes mac(bytes->end() - static_cast<long>(protocol::kCommandMacSize), bytes->end());
    const Bytes challenge = session(Chain::UnblockPin).challenge;
    end(Chain::UnblockPin);
    // With no encrypted part, the MAC covers the header alone; the step 2 challenge is what ties
    // it to this run.
    if (!sameCode(mac, protocol::commandMac(card.algorithm, card.keys.pinAdmin, challenge, header)))
        return failure(AuthFailed, "MAC校验失败: 命令数据被修改或来自之前的流程,请重新执行第1步");
    return card.unblockPin();
}

} // namespace sim
