// The card image: a JSON file that describes the virtual card, the reader
// around it and, optionally, faults to inject.  One is compiled in.
#pragma once

#include "card.h"
#include "files.h"

#include <map>
#include <string>

namespace sim {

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

// Both throw CardImageError naming the faulty entry.
CardImage parseImage(std::string_view text, const std::string &path);
CardImage defaultImage();

// Checks the text read from the image file at path; messages name the file.
CardImage parseImageFile(std::string_view text, const std::string &path);

// Puts the card's changeable state (item values, PIN, debit records) back
// into the document.
void storeState(const Card &card, Json &document);
// Writes the card's state into its document and the document over the image
// file (replaceFile: call it with the image's FileLock held).  Answers what
// was written; throws CardImageError, the file then unchanged.
FileContent saveImage(CardImage &image);

} // namespace sim
