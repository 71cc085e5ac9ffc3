/*
 * Wraps OpenSSL's EVP interface for SM4 and 3DES in ECB and CBC form, and builds a CBC MAC and
 * random bytes on top. Encryption, decryption and the MAC pass through run, which checks the sizes
 * and works without padding, so callers must supply whole blocks. Failures are thrown as
 * CryptoError.
 */
#include "crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace sim {

namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const EVP_CIPHER *cipherFor(Algorithm algorithm, std::size_t keySize, bool cbc)
{
    if (algorithm == Algorithm::SM4)
        return cbc ? EVP_sm4_cbc() : EVP_sm4_ecb();
    // A 16-byte key selects two-key 3DES, which uses its first half again for the third pass; 24
    // bytes give three separate keys.
    if (keySize == 16)
        return cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb();
    return cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
}

// The iv also selects the mode: null means ECB, anything else CBC.
Bytes run(Algorithm algorithm, const Bytes &key, const Bytes *iv, const Bytes &data, bool encrypt)
{
    if (!isValidKey(algorithm, key))
        throw CryptoError("invalid " + algorithmName(algorithm) + " key length");
    const std::size_t block = blockSize(algorithm);
    if (data.size() % block != 0)
        throw CryptoError("data is not a whole number of blocks");
    if (iv != nullptr && iv->size() != block)
        throw CryptoError("initial vector is not one block");
    CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!context)
        throw CryptoError("EVP_CIPHER_CTX_new failed");
    const EVP_CIPHER *cipher = cipherFor(algorithm, key.size(), iv != nullptr);
    if (cipher == nullptr ||
        EVP_CipherInit_ex(context.get(), cipher, nullptr, key.data(),
                          iv != nullptr ? iv->data() : nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1)
        throw CryptoError(algorithmName(algorithm) + " is not available in libcrypto");
    // One block more than the input, the room EVP may ask for; resize then cuts it to what was
    // written.
    Bytes out(data.size() + block);
    int written = 0;
    int finalWritten = 0;
    if (EVP_CipherUpdate(context.get(), out.data(), &written, data.data(),
                         static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(context.get(), out.data() + written, &finalWritten) != 1)
        throw CryptoError(algorithmName(algorithm) + " computation failed");
    out.resize(static_cast<std::size_t>(written + finalWritten));
    return out;
}

} // namespace

std::size_t blockSize(Algorithm algorithm)
{
    return algorithm == Algorithm::SM4 ? 16 : 8;
}

bool isValidKey(Algorithm algorithm, const Bytes &key)
{
    if (algorithm == Algorithm::SM4)
        return key.size() == 16;
    return key.size() == 16 || key.size() == 24;
}

std::string algorithmName(Algorithm algorithm)
{
    return algorithm == Algorithm::SM4 ? "SM4" : "3DES";
}

Bytes encryptEcb(Algorithm algorithm, const Bytes &key, const Bytes &data)
{
    return run(algorithm, key, nullptr, data, true);
}

Bytes decryptEcb(Algorithm algorithm, const Bytes &key, const Bytes &data)
{
    return run(algorithm, key, nullptr, data, false);
}

// The marker byte is added even to full blocks: with a block of 8, 5 bytes grow to 8 and 8 bytes
// grow to 16. Empty data becomes one block.
Bytes padIso9797(const Bytes &data, std::size_t block)
{
    Bytes padded = data;
    padded.push_back(0x80);
    while (padded.size() % block != 0)
        padded.push_back(0x00);
    return padded;
}

Bytes cbcMac(Algorithm algorithm, const Bytes &key, const Bytes &iv, const Bytes &data)
{
    const std::size_t block = blockSize(algorithm);
    Bytes start = take(iv, block);
    // Fills a short iv with zero bytes, since run accepts exactly one block.
    start.resize(block, 0x00);
    const Bytes chain = run(algorithm, key, &start, padIso9797(data, block), true);
    // The padded data has at least one block, so this range is valid even for empty input.
    return Bytes(chain.end() - static_cast<long>(block), chain.end());
}

Bytes randomBytes(std::size_t count)
{
    Bytes out(count);
    if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1)
        throw CryptoError("RAND_bytes failed");
    return out;
}

} // namespace sim
