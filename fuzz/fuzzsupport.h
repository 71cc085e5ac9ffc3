// What the fuzz targets share: a private temporary folder, a reader of the
// byte sequences that drive the stateful targets, and a check that stops the
// run with a message.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace fuzz {

// A failed property is a finding like a crash: libFuzzer stores the input.
inline void require(bool condition, const char *what)
{
    if (condition)
        return;
    std::fprintf(stderr, "fuzz property violated: %s\n", what);
    std::abort();
}

// A folder of this process's own under $TMPDIR, removed at a normal exit, so
// that a target never writes beside its sources.
class TempDir
{
public:
    TempDir()
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/sscard-fuzz-XXXXXX";
        require(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string file(const char *name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void writeFile(const std::string &path, const void *data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
    require(static_cast<bool>(out), "writing a temporary file");
}

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF), written apart from the simulator's own check so
// that it can judge it.
inline bool isUtf8(const std::string &text)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p;
        std::size_t length = 1;
        unsigned char low = 0x80; // the second byte's bounds
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else if (lead >= 0x80) {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < length)
            return false;
        for (std::size_t i = 1; i < length; ++i) {
            const unsigned char next = p[i];
            if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF))
                return false;
        }
        p += length;
    }
    return true;
}

// Reads a fuzz input as a sequence of small values and texts, so that seeds
// can be written by hand: a byte is a byte, a text runs to the next NUL (or
// the input's end).  Past the end every byte reads as 0 and every text as "".
class Input
{
public:
    Input(const std::uint8_t *data, std::size_t size)
        : data_(data)
        , size_(size)
    {
    }

    bool done() const { return position_ >= size_; }
    std::uint8_t byte() { return done() ? 0 : data_[position_++]; }
    std::string text()
    {
        std::string result;
        while (!done() && data_[position_] != 0)
            result.push_back(static_cast<char>(data_[position_++]));
        if (!done())
            ++position_;
        return result;
    }
    std::string rest()
    {
        std::string result(reinterpret_cast<const char *>(data_) + position_, size_ - position_);
        position_ = size_;
        return result;
    }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

} // namespace fuzz

namespace fuzz {

// Texts that a stateful target's input names by a one-byte code rather than
// spells out, so that a chain can pass one step's answer to the next.
struct Answers
{
    std::string previous;  // what the last call answered
    std::string checkInfo; // the card's check information

    std::string expand(const std::string &text) const
    {
        if (text == "\x01")
            return previous;
        if (text == "\x02")
            return checkInfo;
        if (text == "\x03" && !previous.empty()) {
            // The last answer with its first character changed, as an
            // operator's edit between two steps.
            std::string edited = previous;
            edited[0] = edited[0] == '0' ? '1' : '0';
            return edited;
        }
        return text;
    }
};

} // namespace fuzz
