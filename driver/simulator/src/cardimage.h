// The card image: a JSON file that describes the virtual card, the reader
// around it and, optionally, faults to inject.  One is compiled in.
#pragma once

#include "card.h"

#include <nlohmann/json.hpp>

#include <map>
#include <stdexcept>
#include <string>

namespace sim {

using Json = nlohmann::ordered_json;

struct CardImageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

struct ReaderInfo
{
    std::string name = "SSCardSim";
    std::string version = "SIM-READER 1.0";
    std::string deviceId = "SIM0000000001";
    std::map<int, Bytes> psamAtr; // by card-seat code 17 to 20
};

struct CardImage
{
    Json document;    // as read, so that a write-back keeps what the model ignores
    std::string path; // empty for the compiled-in image
    bool persist = false;
    Card card;
    Keys hsmKeys; // the encryption machine's copy, the card's unless the image says
    std::vector<std::string> pinPad;
    ReaderInfo reader;
};

const char *defaultImageText();

CardImage parseImage(const std::string &text, const std::string &path);
CardImage loadImage(const std::string &path); // throws CardImageError
CardImage defaultImage();

// Puts the card's changeable state (item values, PIN, debit records) back
// into the document.
void storeState(const Card &card, Json &document);
// Writes the text to a temporary file beside path, then renames it over path;
// on any failure path is left as it was.  Throws CardImageError.
void writeFileAtomically(const std::string &path, const std::string &text);
void saveImage(CardImage &image);

} // namespace sim
