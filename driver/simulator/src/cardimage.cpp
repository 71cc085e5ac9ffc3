/*
 * Turns the JSON text of a card image into a checked CardImage, and writes the card's changed
 * state back to its file. parseImage keeps the parsed text as the document and hands its sections
 * to one parser each, which fill the card, the keys and the reader. The order matters: the
 * algorithm must be known before key lengths are judged, and the files must be loaded before
 * basicInfo refers to their items. A bad entry goes to fail together with its dotted path. In the
 * other direction, saveImage has storeState overwrite the changeable values in the document before
 * the file is replaced.
 */
#include "cardimage.h"

#include "SSCardDriver.h"

#include <cctype>
#include <charconv>

namespace sim {

namespace {

constexpr const char kFormat[] = "sscard-sim-card/1";
constexpr std::size_t kDefaultMaxLength = 64;

// Also covers a parent that is not an object: a number or an array in its place gives the same
// missing-entry message, so parsePin needs no type check of its own. The reference points into
// object and lives no longer than it does.
const Json &member(const Json &object, const char *name, const std::string &where)
{
    if (!object.is_object() || !object.contains(name))
        fail(where, std::string("缺少 ") + name);
    return object.at(name);
}

std::string text(const Json &value, const std::string &where)
{
    if (!value.is_string())
        fail(where, "应为字符串");
    return value.get<std::string>();
}

// An absent entry takes the fallback, but one that is present must be a string, so null or a
// number is refused rather than replaced. Callers check first that object is a JSON object,
// because contains answers false for other types and the fallback would hide the mistake.
std::string optionalText(const Json &object, const char *name, const std::string &fallback,
                         const std::string &where)
{
    if (!object.contains(name))
        return fallback;
    return text(object.at(name), where + "." + name);
}

// Both bounds are inclusive and are tested in long long, so callers can narrow the result
// afterwards without loss. A number written as 3.0 counts as floating point and is refused.
long long integer(const Json &value, long long min, long long max, const std::string &where)
{
    if (!value.is_number_integer())
        fail(where, "应为整数");
    const long long number = value.get<long long>();
    if (number < min || number > max)
        fail(where, "应在" + std::to_string(min) + "到" + std::to_string(max) + "之间");
    return number;
}

bool boolean(const Json &object, const char *name, bool fallback, const std::string &where)
{
    if (!object.contains(name))
        return fallback;
    if (!object.at(name).is_boolean())
        fail(where + "." + name, "应为 true 或 false");
    return object.at(name).get<bool>();
}

// Empty text is refused too, so a key or an ATR that passes has at least one byte.
Bytes hex(const Json &value, const std::string &where)
{
    const std::optional<Bytes> bytes = fromHex(text(value, where));
    if (!bytes || bytes->empty())
        fail(where, "应为偶数位十六进制数");
    return *bytes;
}

// Gives item numbers one spelling for map lookups: 0a and 0A both become 0A.
std::string upper(std::string value)
{
    for (char &c : value)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    return value;
}

void parseFiles(const Json &files, Card &card)
{
    if (!files.is_object() || files.empty())
        fail("files", "应为非空对象");
    for (const auto &[name, items] : files.items()) {
        const std::string where = "files." + name;
        if (name.empty())
            fail(where, "文件标识为空");
        // Keeps the slash out of file names, since parseBasicInfo uses it as the separator in
        // references. The cast is needed because isalnum is undefined for negative values, which
        // the bytes of UTF-8 text have where char is signed.
        for (char c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                fail(where, "文件标识只能含字母和数字");
        if (!items.is_object())
            fail(where, "应为对象");
        CardFile file;
        for (const auto &[number, entry] : items.items()) {
            const std::string itemWhere = where + "." + number;
            if (number.size() != 2 || !isHex(number))
                fail(itemWhere, "数据项编号应为两位十六进制");
            Item item;
            item.value = text(member(entry, "value", itemWhere), itemWhere + ".value");
            // A limit of 0 is accepted and then admits only an empty value.
            item.maxLength = entry.contains("maxLength")
                                 ? static_cast<std::size_t>(integer(entry.at("maxLength"), 0, 4096,
                                                                    itemWhere + ".maxLength"))
                                 : kDefaultMaxLength;
            item.writable = boolean(entry, "writable", true, itemWhere);
            // Lengths count bytes, not characters: 22 Chinese characters of three UTF-8 bytes each
            // make 66 and exceed the default of 64, while 21 make 63 and fit.
            if (item.value.size() > item.maxLength)
                fail(itemWhere, "value 超过 maxLength");
            // The value goes into bar-separated answers and "$"-closed data.
            if (item.value.find_first_of("|$") != std::string::npos)
                fail(itemWhere, "value 不能含 | 或 $");
            // emplace does not overwrite, so its false answer reveals two spellings of one number,
            // such as 0a and 0A in the same file.
            if (!file.items.emplace(upper(number), item).second)
                fail(itemWhere, "数据项重复");
        }
        card.files.emplace(name, std::move(file));
    }
}

// Each entry is either a reference to a file item or a fixed value; if it has both, item wins and
// value is not read. The array order is kept, because a field's position gives it its meaning.
void parseBasicInfo(const Json &fields, Card &card)
{
    if (!fields.is_array() || fields.size() < 4)
        fail("basicInfo", "应为至少4项的数组(第2项卡号,第3项识别码)");
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string where = "basicInfo[" + std::to_string(i) + "]";
        const Json &entry = fields[i];
        if (!entry.is_object())
            fail(where, "应为对象");
        BasicField field;
        field.name = optionalText(entry, "name", "", where);
        if (entry.contains("item")) {
            const std::string reference = text(entry.at("item"), where + ".item");
            // Splits at the first slash, so EF05/0a gives file EF05 and item 0A. With a second
            // slash the rest stays in the item part, which then matches no two-digit number and is
            // refused below.
            const std::size_t slash = reference.find('/');
            if (slash == std::string::npos)
                fail(where + ".item", "应为\"文件/数据项\"");
            field.file = reference.substr(0, slash);
            field.item = upper(reference.substr(slash + 1));
            const auto file = card.files.find(field.file);
            if (file == card.files.end() || file->second.items.count(field.item) == 0)
                fail(where + ".item", "数据项不存在: " + reference);
        } else {
            field.value = text(member(entry, "value", where), where + ".value");
        }
        // Matters for fixed values: a reference leaves field.value empty, and parseFiles has
        // already refused bars in the items themselves.
        if (field.value.find('|') != std::string::npos)
            fail(where, "不能含 |");
        card.basicInfo.push_back(field);
    }
}

void parsePin(const Json &pin, Card &card)
{
    Pin &p = card.pin;
    p.value = text(member(pin, "value", "pin"), "pin.value");
    if (!isValidPin(p.value))
        fail("pin.value", "应为4到12位数字");
    // Read before triesLeft, whose upper bound it is: with a tryLimit of 3, triesLeft may be 0 to
    // 3, and when absent it starts at 3.
    p.tryLimit = static_cast<int>(integer(member(pin, "tryLimit", "pin"), 1, 15, "pin.tryLimit"));
    p.triesLeft =
        pin.contains("triesLeft")
            ? static_cast<int>(integer(pin.at("triesLeft"), 0, p.tryLimit, "pin.triesLeft"))
            : p.tryLimit;
    // Falls back to the PIN read above, so p.value must be set before this.
    p.resetValue = optionalText(pin, "resetValue", p.value, "pin");
    if (!isValidPin(p.resetValue))
        fail("pin.resetValue", "应为4到12位数字");
    p.puk = text(member(pin, "puk", "pin"), "pin.puk");
    if (!isValidPin(p.puk))
        fail("pin.puk", "应为4到12位数字");
}

void parseDebit(const Json &debit, Card &card)
{
    if (!debit.is_object())
        fail("debit", "应为对象");
    card.debitCounter =
        debit.contains("counter")
            ? static_cast<std::uint32_t>(integer(debit.at("counter"), 0, 99999999, "debit.counter"))
            : 0;
    // Settled before the records, whose count it limits: 11 records under the default of 10 are
    // refused, not trimmed.
    card.maxDebitRecords =
        debit.contains("maxRecords")
            ? static_cast<std::size_t>(integer(debit.at("maxRecords"), 1, 100, "debit.maxRecords"))
            : 10;
    if (!debit.contains("records"))
        return;
    const Json &records = debit.at("records");
    if (!records.is_array() || records.size() > card.maxDebitRecords)
        fail("debit.records", "应为不超过 maxRecords 项的数组");
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string where = "debit.records[" + std::to_string(i) + "]";
        DebitRecord record;
        record.number = static_cast<std::uint32_t>(
            integer(member(records[i], "number", where), 1, 99999999, where + ".number"));
        record.time = text(member(records[i], "time", where), where + ".time");
        if (!isValidTime(record.time))
            fail(where + ".time", "应为YYYYMMDDHHMMSS");
        // Amounts are strings in the image and whole cents in the card, so no floating-point
        // rounding enters; storeState turns them back with formatAmount.
        const Parsed<std::int64_t> amount =
            parseAmount(text(member(records[i], "amount", where), where + ".amount"));
        const Parsed<std::int64_t> total =
            parseAmount(text(member(records[i], "total", where), where + ".total"));
        if (!amount.ok() || !total.ok())
            fail(where, "金额格式错误");
        record.amountCents = amount.value();
        record.totalCents = total.value();
        card.debitRecords.push_back(record);
    }
}

// A null fallback makes every key compulsory, as for the card itself; otherwise a missing key is
// copied from the fallback. Copied keys are not measured here, so the fallback must hold keys for
// the same algorithm.
Keys parseKeys(const Json &keys, Algorithm algorithm, const Keys *fallback,
               const std::string &where)
{
    if (!keys.is_object())
        fail(where, "应为对象");
    Keys out;
    // Ties each JSON name to its member of Keys, so that one loop serves them all; a new key is
    // read only once it has a row here.
    const std::pair<const char *, Bytes Keys::*> names[] = {{"internalAuth", &Keys::internalAuth},
                                                            {"externalAuth", &Keys::externalAuth},
                                                            {"read", &Keys::read},
                                                            {"write", &Keys::write},
                                                            {"purchase", &Keys::purchase},
                                                            {"pinAdmin", &Keys::pinAdmin}};
    for (const auto &[name, field] : names) {
        const std::string keyWhere = where + "." + name;
        if (!keys.contains(name)) {
            if (fallback == nullptr)
                fail(where, std::string("缺少 ") + name);
            out.*field = (*fallback).*field;
            continue;
        }
        out.*field = hex(keys.at(name), keyWhere);
        if (!isValidKey(algorithm, out.*field))
            fail(keyWhere, algorithmName(algorithm) + " 密钥长度不对");
    }
    return out;
}

void parseReader(const Json &reader, ReaderInfo &info)
{
    if (!reader.is_object())
        fail("reader", "应为对象");
    info.name = optionalText(reader, "name", info.name, "reader");
    // ICC_Reader_Open writes the name back into the caller's device name.
    if (info.name.empty() || info.name.size() >= SSCARD_DEVICE_NAME_SIZE)
        fail("reader.name", "应为1到" + std::to_string(SSCARD_DEVICE_NAME_SIZE - 1) + "字节");
    info.version = optionalText(reader, "version", info.version, "reader");
    info.deviceId = optionalText(reader, "deviceId", info.deviceId, "reader");
    if (!reader.contains("psam"))
        return;
    const Json &psam = reader.at("psam");
    if (!psam.is_object())
        fail("reader.psam", "应为对象");
    for (const auto &[seat, atr] : psam.items()) {
        const std::string where = "reader.psam." + seat;
        int code = 0;
        const auto [end, error] = std::from_chars(seat.data(), seat.data() + seat.size(), code);
        // The length test refuses 017, which would parse to 17 and share that seat; comparing end
        // with the end of the text refuses trailing characters.
        if (seat.size() != 2 || error != std::errc() || end != seat.data() + seat.size() ||
            code < 17 || code > 20)
            fail(where, "卡座应为17到20");
        info.psamAtr[code] = hex(atr, where);
        if (info.psamAtr[code].size() > 33)
            fail(where, "ATR 过长");
    }
}

} // namespace

CardImage parseImage(std::string_view source, const std::string &path)
{
    CardImage image;
    image.path = path;
    image.document = parseJson(source);
    const Json &doc = image.document;
    if (!doc.is_object())
        fail("卡片映像", "应为 JSON 对象");
    // The format mark may be left out, but a different one is refused.
    if (doc.contains("format") && text(doc.at("format"), "format") != kFormat)
        fail("format", std::string("应为 ") + kFormat);
    image.persist = boolean(doc, "persist", false, "卡片映像");
    Card &card = image.card;
    const std::optional<Slot> slot = slotNamed(optionalText(doc, "slot", "contact", "卡片映像"));
    if (!slot)
        fail("slot", kSlotNames);
    card.slot = *slot;
    const std::string algorithm = optionalText(doc, "algorithm", "SM4", "卡片映像");
    if (algorithm == "SM4")
        card.algorithm = Algorithm::SM4;
    else if (algorithm == "3DES")
        card.algorithm = Algorithm::TDES;
    else
        fail("algorithm", "应为 SM4 或 3DES");
    card.atr = hex(member(doc, "atr", "卡片映像"), "atr");
    if (card.atr.size() > 33)
        fail("atr", "ATR 最长33字节");
    parseFiles(member(doc, "files", "卡片映像"), card);
    parseBasicInfo(member(doc, "basicInfo", "卡片映像"), card);
    parsePin(member(doc, "pin", "卡片映像"), card);
    if (doc.contains("debit"))
        parseDebit(doc.at("debit"), card);
    card.keys = parseKeys(member(doc, "keys", "卡片映像"), card.algorithm, nullptr, "keys");
    // Starts as a full copy, so without an hsm entry both sides agree. An image that gives only
    // read under hsm.keys changes that one key and keeps the card's other five, which allows a key
    // mismatch to be set up.
    image.hsmKeys = card.keys;
    if (doc.contains("hsm"))
        image.hsmKeys =
            parseKeys(member(doc.at("hsm"), "keys", "hsm"), card.algorithm, &card.keys, "hsm.keys");
    if (doc.contains("pinPad")) {
        const Json &entries = doc.at("pinPad");
        if (!entries.is_array())
            fail("pinPad", "应为字符串数组");
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::string where = "pinPad[" + std::to_string(i) + "]";
            image.pinPad.push_back(text(entries[i], where));
            if (image.pinPad.back().size() > 255)
                fail(where, "过长");
        }
    }
    if (doc.contains("reader"))
        parseReader(doc.at("reader"), image.reader);
    // Without a path there is no file to write to, so persist is dropped quietly instead of being
    // reported as an error.
    if (image.persist && path.empty())
        image.persist = false;
    return image;
}

CardImage defaultImage()
{
    return parseImage(defaultImageText(), std::string());
}

CardImage parseImageFile(std::string_view text, const std::string &path)
{
    try {
        return parseImage(text, path);
    } catch (const CardImageError &e) {
        throw CardImageError(printable(path) + ": " + e.what());
    }
}

// The document must be the one the card was parsed from: at throws when a file or item is in the
// document but not in the card.
void storeState(const Card &card, Json &document)
{
    // Walks the document's items, so that each keeps the spelling of its
    // number that the image used.
    for (auto &[name, items] : document["files"].items()) {
        const CardFile &file = card.files.at(name);
        for (auto &[number, entry] : items.items())
            entry["value"] = file.items.at(upper(number)).value;
    }
    Json &pin = document["pin"];
    pin["value"] = card.pin.value;
    pin["triesLeft"] = card.pin.triesLeft;
    // operator[] creates the section if the image had none, so a saved image gains a debit entry
    // with its counter and limit written out.
    Json &debit = document["debit"];
    debit["counter"] = card.debitCounter;
    debit["maxRecords"] = card.maxDebitRecords;
    Json records = Json::array();
    for (const DebitRecord &record : card.debitRecords)
        records.push_back({{"number", record.number},
                           {"time", record.time},
                           {"amount", formatAmount(record.amountCents)},
                           {"total", formatAmount(record.totalCents)}});
    debit["records"] = std::move(records);
}

// The document changes in memory before the write, so after a failed replaceFile it already holds
// the new state while the file does not. A later call takes the state from the card afresh.
FileContent saveImage(CardImage &image)
{
    storeState(image.card, image.document);
    FileContent written{image.document.dump(2) + "\n", {}};
    written.stamp = replaceFile(image.path, written.text);
    return written;
}

} // namespace sim
