// The card-image reader on any file content.  It refuses what it cannot use
// with a CardImageError and nothing else; an image it accepts stores back into
// a document that reads again as the same card, and a simulator on it answers
// in UTF-8 whatever the image holds.
#include "fuzzsupport.h"

#include "cardimage.h"
#include "files.h"
#include "reader.h"
#include "simulator.h"

#include <cstdint>
#include <string>

namespace {

using sscard::contract::Id;

void text(const sim::Reply &reply)
{
    fuzz::require(fuzz::isUtf8(reply.text), "an answer is UTF-8");
}

void exercise(const std::string &path)
{
    sim::Simulator simulator(sim::Config{path, {}, {}});
    for (int cardType = 1; cardType <= 4; ++cardType)
        text(simulator.call<Id::iReadCardBas>(cardType));
    text(simulator.call<Id::iReadDebitRecord>(3));
    text(simulator.call<Id::iVerifyPIN>(3));
    const sim::Reply opened = simulator.call<Id::ICC_Reader_Open>("AUTO");
    text(opened);
    if (opened.status <= 0)
        return;
    text(simulator.call<Id::ICC_Reader_Version>(opened.status));
    text(simulator.call<Id::ICC_Reader_GetDevID>(opened.status));
    for (const int maxLength : {1, 4, 6, 255})
        text(simulator.call<Id::ICC_Reader_GetPassword>(opened.status, 1, maxLength, 10));
    const unsigned char selectCardFile[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0xEF, 0x06};
    const unsigned char readBinary[] = {0x00, 0xB0, 0x00, 0x00, 0x00};
    for (const int seat : {1, 2, 17, 18, 19, 20}) {
        simulator.call<Id::ICC_Reader_GetStatus>(opened.status, seat);
        if (simulator.call<Id::ICC_Reader_PowerOn>(opened.status, seat).status <= 0)
            continue;
        simulator.call<Id::ICC_Reader_Application>(opened.status, seat, sizeof selectCardFile,
                                                   selectCardFile);
        simulator.call<Id::ICC_Reader_Application>(opened.status, seat, sizeof readBinary,
                                                   readBinary);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const fuzz::TempDir dir;
    const std::string path = dir.file("card.json");
    fuzz::writeFile(path, data, size);

    sim::CardImage image;
    try {
        image = sim::parseImageFile(sim::readRegularFile(path, "卡片映像").text, path);
    } catch (const sim::CardImageError &) {
        return 0;
    }

    sim::storeState(image.card, image.document);
    const sim::CardImage again = sim::parseImage(image.document.dump(), path);
    fuzz::require(again.card.basicInfoText() == image.card.basicInfoText(),
                  "a stored card has the same basic information");
    fuzz::require(again.card.debitRecordsText() == image.card.debitRecordsText(),
                  "a stored card has the same debit records");
    for (const auto &[name, file] : image.card.files) {
        const auto stored = again.card.files.find(name);
        fuzz::require(stored != again.card.files.end(), "a stored card has the same files");
        fuzz::require(sim::fileContent(stored->second) == sim::fileContent(file),
                      "a stored card has the same file contents");
    }

    exercise(path);
    return 0;
}
