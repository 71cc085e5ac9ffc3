/*
 * Computes the codes and commands that a card checks, from the challenge text the card answered.
 * Each public method first checks its text input and answers FormatError before any key is used,
 * then hands the bytes to the protocol functions with the key for that operation. The
 * authentication and MAC methods append the challenge to their code, while the two command
 * builders answer header, data and MAC only. The methods are const and work on the keys, PIN and
 * PUK given to the constructor.
 */
#include "hsm.h"

#include "protocol.h"

namespace sim {

namespace {

Parsed<Bytes> challengeFrom(std::string_view text)
{
    const std::optional<Bytes> bytes = fromHex(text);
    // Eight bytes are sixteen hexadecimal digits; the length reported in the message counts input
    // characters, not bytes.
    if (!bytes || bytes->size() != protocol::kChallengeSize)
        return {Error{"加密机输入格式错误: 应为16位十六进制随机数,收到" +
                      std::to_string(text.size()) + "位"}};
    return {*bytes};
}

} // namespace

std::string debitHsm1Text(const Bytes &challenge, std::uint32_t number, const DebitInfo &debit)
{
    // The order of the fields and the closing bar are what Hsm::debitMac() demands, so the two
    // must change together.
    return toHex(challenge) + "|" + transactionNumber(number) + "|" +
           formatAmount(debit.amountCents) + "|" + formatAmount(debit.totalCents) + "|" +
           debit.time + "|";
}

Hsm::Hsm(Algorithm algorithm, Keys keys, std::string resetPin, std::string puk)
    : algorithm_(algorithm)
    , keys_(std::move(keys))
    , resetPin_(std::move(resetPin))
    , puk_(std::move(puk))
{
}

Reply Hsm::challengeAuth(std::string_view input, const Bytes &key) const
{
    const Parsed<Bytes> challenge = challengeFrom(input);
    if (!challenge.ok())
        return failure(FormatError, challenge.error());
    return success(toHex(protocol::authCode(algorithm_, key, challenge.value())) +
                   toHex(challenge.value()));
}

Reply Hsm::basicInfoAuth(std::string_view hsm1Data) const
{
    const Parsed<Bytes> challenge = challengeFrom(hsm1Data);
    if (!challenge.ok())
        return failure(FormatError, challenge.error());
    // This side's own challenge is drawn anew on each call, so two calls with the same input
    // differ in their first half.
    const Bytes own = randomBytes(protocol::kChallengeSize);
    return success(toHex(protocol::authCode(algorithm_, keys_.internalAuth, own)) + toHex(own) +
                   "|" +
                   toHex(protocol::authCode(algorithm_, keys_.externalAuth, challenge.value())) +
                   toHex(challenge.value()) + "|");
}

Reply Hsm::readCardAuth(std::string_view hsm1Result) const
{
    return challengeAuth(hsm1Result, keys_.read);
}

Reply Hsm::writeCardAuth(std::string_view hsm1Result) const
{
    return challengeAuth(hsm1Result, keys_.write);
}

Reply Hsm::debitMac(std::string_view hsm1Result) const
{
    const std::vector<std::string> fields = splitFields(hsm1Result);
    const char *const shape = "加密机输入格式错误: 应为\"随机数|交易序号|金额|总金额|交易时间|\"";
    // The empty test must come before back(), which is undefined on an empty view. The closing bar
    // is tested by itself, besides the count of five fields.
    if (fields.size() != 5 || hsm1Result.empty() || hsm1Result.back() != '|')
        return failure(FormatError, shape);
    const Parsed<Bytes> challenge = challengeFrom(fields[0]);
    if (!challenge.ok())
        return failure(FormatError, challenge.error());
    const std::optional<std::uint32_t> number = parseTransactionNumber(fields[1]);
    if (!number)
        return failure(FormatError, "加密机输入格式错误: 交易序号应为8位数字");
    // The last three fields are joined again with their bars because parseDebitInfo() takes them
    // as one text.
    const Parsed<DebitInfo> debit =
        parseDebitInfo(fields[2] + "|" + fields[3] + "|" + fields[4] + "|");
    if (!debit.ok())
        return failure(FormatError, "加密机输入格式错误: " + debit.error());
    const Bytes mac =
        protocol::debitMac(algorithm_, keys_.purchase, challenge.value(), *number, debit.value());
    return success(toHex(mac) + toHex(challenge.value()));
}

Reply Hsm::pukAuth(std::string_view hsm1Data) const
{
    const Parsed<Bytes> challenge = challengeFrom(hsm1Data);
    if (!challenge.ok())
        return failure(FormatError, challenge.error());
    return success(
        toHex(protocol::pukAuthCode(algorithm_, keys_.pinAdmin, challenge.value(), puk_)) +
        toHex(challenge.value()));
}

Reply Hsm::reloadCommand(std::string_view hsm2Data) const
{
    const Parsed<Bytes> challenge = challengeFrom(hsm2Data);
    if (!challenge.ok())
        return failure(FormatError, challenge.error());
    // The PIN goes into the command only in encrypted form, and the MAC below is taken over that
    // encrypted form.
    const Bytes encrypted = encryptEcb(algorithm_, keys_.pinAdmin,
                                       protocol::pinBlock(resetPin_, blockSize(algorithm_)));
    // The header is built after encryption because its length byte depends on the encrypted size.
    // It already counts the MAC that is appended next, so the MAC covers the final length.
    const Bytes command = concat({protocol::reloadHeader(encrypted.size()), encrypted});
    return success(toHex(concat(
        {command, protocol::commandMac(algorithm_, keys_.pinAdmin, challenge.value(), command)})));
}

Reply Hsm::unblockCommand(std::string_view hsm2Data) const
{
    const Parsed<Bytes> challenge = challengeFrom(hsm2Data);
    if (!challenge.ok())
        return failure(FormatError, challenge.error());
    // Unblocking carries no data, so the MAC covers the five header bytes alone and the whole
    // command is 5 + 4 = 9 bytes.
    const Bytes header = protocol::unblockHeader();
    return success(toHex(concat(
        {header, protocol::commandMac(algorithm_, keys_.pinAdmin, challenge.value(), header)})));
}

} // namespace sim
