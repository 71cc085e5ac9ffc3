// The card's side of the step-by-step chains and the encryption machine's
// steps, in any order with any texts, on the compiled-in card.  Every step
// answers a status; a refusal carries a message; a basic-information chain
// that completes answers the card's basic information.
//
// Input: a byte whose lowest bit chooses SM4 or 3DES, then a sequence of
// calls, each an operation byte followed by its text arguments, each text
// running to the next NUL.  The texts "\x01", "\x02" and "\x03" stand for the
// last successful answer, the card's check information and that answer with
// its first character changed.
#include "fuzzsupport.h"

#include "cardimage.h"
#include "chains.h"
#include "hsm.h"

#include <cstdint>
#include <string>

namespace {

struct Bench
{
    sim::Card card;
    sim::CardChains chains;
    sim::Hsm hsm;
    fuzz::Answers answers;
    fuzz::Input &input;

    std::string text() { return answers.expand(input.text()); }
    sim::Reply step(std::uint8_t operation)
    {
        switch (operation % 23) {
        case 0:
            return chains.basicInfoStep1(card);
        case 1:
            return hsm.basicInfoAuth(text());
        case 2: {
            const sim::Reply reply = chains.basicInfoStep2(card, text());
            fuzz::require(!reply.ok() || reply.text == card.basicInfoText(),
                          "a completed basic-information chain answers the basic information");
            return reply;
        }
        case 3: {
            const std::string check = text();
            return chains.readCardStep1(card, check, text());
        }
        case 4:
            return hsm.readCardAuth(text());
        case 5:
            return chains.readCardStep2(card, text());
        case 6: {
            const std::string check = text();
            return chains.writeCardStep1(card, check, text());
        }
        case 7:
            return hsm.writeCardAuth(text());
        case 8: {
            const std::string authentication = text();
            return chains.writeCardStep2(card, authentication, text());
        }
        case 9: {
            const std::string check = text();
            return chains.debitStep1(card, check, text());
        }
        case 10:
            return hsm.debitMac(text());
        case 11:
            return chains.debitStep2(card, text());
        case 12:
            return chains.reloadPinStep1(card, text());
        case 13:
            return hsm.pukAuth(text());
        case 14:
            return chains.reloadPinStep2(card, text());
        case 15:
            return hsm.reloadCommand(text());
        case 16:
            return chains.reloadPinStep3(card, text());
        case 17:
            return chains.unblockPinStep1(card, text());
        case 18:
            return hsm.pukAuth(text());
        case 19:
            return chains.unblockPinStep2(card, text());
        case 20:
            return hsm.unblockCommand(text());
        case 21:
            return chains.unblockPinStep3(card, text());
        default:
            chains.reset();
            return sim::success();
        }
    }
};

// The compiled-in card, or the same card computing with 3DES.
const sim::CardImage &imageFor(std::uint8_t choice)
{
    static const sim::CardImage sm4 = sim::defaultImage();
    static const sim::CardImage tdes = [] {
        sim::Json document = sim::Json::parse(sim::defaultImageText());
        document["algorithm"] = "3DES";
        return sim::parseImage(document.dump(), {});
    }();
    return choice % 2 == 0 ? sm4 : tdes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::Input input(data, size);
    const sim::CardImage &image = imageFor(input.byte());
    Bench bench{image.card,
                {},
                sim::Hsm(image.card.algorithm, image.hsmKeys, image.card.pin.resetValue,
                         image.card.pin.puk),
                {{}, image.card.identificationCode() + "|" + image.card.cardNumber() + "|"},
                input};
    while (!input.done()) {
        const sim::Reply reply = bench.step(input.byte());
        fuzz::require(reply.status <= 0, "a chain step answers 0 or a failure status");
        fuzz::require(reply.ok() || !reply.text.empty(), "a refusal carries a message");
        if (reply.ok())
            bench.answers.previous = reply.text;
    }
    return 0;
}
