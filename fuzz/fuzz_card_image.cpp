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

void text(const sim::Reply &reply)
{
    fuzz::require(fuzz::isUtf8(reply.text), "an answer is UTF-8");
}

void exercise(const std::string &path)
{
    sim::Simulator simulator(sim::Config{path, {}, {}});
    for (int cardType = 1; cardType <= 4; ++cardType)
        text(simulator.readCardBas(cardType));
    text(simulator.readDebitRecord(3));
    text(simulator.verifyPin(3));
    const sim::Reply opened = simulator.readerOpen("AUTO");
    text(opened);
    if (opened.status <= 0)
        return;
    text(simulator.readerVersion(opened.status));
    text(simulator.readerDeviceId(opened.status));
    for (const int maxLength : {1, 4, 6, 255})
        text(simulator.readerPassword(opened.status, 1, maxLength, 10));
    const unsigned char selectCardFile[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0xEF, 0x06};
    const unsigned char readBinary[] = {0x00, 0xB0, 0x00, 0x00, 0x00};
    for (const int seat : {1, 2, 17, 18, 19, 20}) {
        simulator.readerStatus(opened.status, seat);
        if (simulator.readerPowerOn(opened.status, seat).status <= 0)
            continue;
        simulator.readerApplication(opened.status, seat, sizeof selectCardFile, selectCardFile);
        simulator.readerApplication(opened.status, seat, sizeof readBinary, readBinary);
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
