// Block ciphers, MAC and random numbers, all computed by OpenSSL's libcrypto.
#pragma once

#include "bytes.h"

#include <stdexcept>
#include <string>

namespace sim {

enum class Algorithm { SM4, TDES };

struct CryptoError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

std::size_t blockSize(Algorithm algorithm);
// SM4 takes 16-byte keys; 3DES 16 (two-key) or 24 (three-key) bytes.
bool isValidKey(Algorithm algorithm, const Bytes &key);
std::string algorithmName(Algorithm algorithm);

// Data must be a whole number of blocks; no padding is added.
Bytes encryptEcb(Algorithm algorithm, const Bytes &key, const Bytes &data);
Bytes decryptEcb(Algorithm algorithm, const Bytes &key, const Bytes &data);

// ISO/IEC 9797-1 padding method 2: 0x80, then zeros up to a whole block.
Bytes padIso9797(const Bytes &data, std::size_t block);
// ISO/IEC 9797-1 MAC algorithm 1: the last block of a CBC encryption of the
// padded data, starting from iv (zeros when shorter than a block).
Bytes cbcMac(Algorithm algorithm, const Bytes &key, const Bytes &iv, const Bytes &data);

Bytes randomBytes(std::size_t count);

} // namespace sim
