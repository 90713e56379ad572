/*
 * Decrypts a base64 text holding salt, nonce, tag and ciphertext, in that order. The passphrase
 * and salt give a 256-bit key through PBKDF2 with HMAC-SHA512, and AES-256-GCM then decrypts and
 * authenticates the data. Plaintext is returned only after the tag has matched.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "core/base64.hpp"
#include "entry/blocking.hpp"
#include "entry/zarudader.hpp"

namespace tavro::entry {
namespace {

constexpr size_t kSaltLen = 64;
constexpr size_t kNonceLen = 16;
constexpr size_t kTagLen = 16;
// 64 + 16 + 16 = 96 bytes, the smallest accepted input. A 100-byte input therefore carries 4 bytes
// of ciphertext.
constexpr size_t kHeaderLen = kSaltLen + kNonceLen + kTagLen;
constexpr int kIterations = 100000;
constexpr size_t kKeyLen = 32;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

Result<std::string> ZarudaderTryDecryptAppData(std::string_view data, std::string_view passphrase) {
    auto raw = DecodeBase64(data);
    if (!raw) return failWrap("could not base64 decode", raw.error());
    if (raw->size() < kHeaderLen) return fail("encrypted data is too short");

    // These pointers refer into raw, which must stay alive and unchanged until decryption ends.
    const unsigned char* salt = raw->data();
    const unsigned char* nonce = salt + kSaltLen;
    const unsigned char* tag = nonce + kNonceLen;
    const unsigned char* cipherText = tag + kTagLen;
    const size_t cipherLen = raw->size() - kHeaderLen;

    std::array<unsigned char, kKeyLen> key{};
    // Capturing by reference works because OnBlockingPool returns only when the derivation is
    // done.
    bool derived = OnBlockingPool([&] {
        return PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt,
                                 static_cast<int>(kSaltLen), kIterations, EVP_sha512(),
                                 static_cast<int>(key.size()), key.data()) == 1;
    });
    // The key must not outlive this call in memory.
    struct Wipe {
        // Held by reference so the destructor clears the key itself, on the error returns below as
        // well as on success.
        std::array<unsigned char, kKeyLen>& k;
        ~Wipe() { OPENSSL_cleanse(k.data(), k.size()); }
    } wipe{key};
    if (!derived) return fail("could not create new cipher: key derivation failed");

    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
        return fail("could not create new cipher: crypto/aes: initialisation failed");
    }
    // GCM expects a 12-byte nonce by default. The length must be changed after the cipher is
    // chosen and before the 16-byte nonce is supplied, hence the two init calls.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen),
                            nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1) {
        return fail("could not create new GCM: cipher: nonce size not accepted");
    }
    std::string plain(cipherLen, '\0');
    int outLen = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    // With no ciphertext the update is skipped, but the tag is still checked below.
    if (cipherLen > 0 &&
        EVP_DecryptUpdate(ctx.get(), out, &outLen, cipherText, static_cast<int>(cipherLen)) != 1) {
        return fail("could not decrypt: cipher: message authentication failed");
    }
    int finalLen = 0;
    // The expected tag has to be set before the final call, which does the comparison. Until that
    // succeeds, the bytes in plain are unauthenticated and must not be returned.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                            const_cast<unsigned char*>(tag)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + outLen, &finalLen) != 1) {
        return fail("could not decrypt: cipher: message authentication failed");
    }
    plain.resize(static_cast<size_t>(outLen + finalLen));
    return plain;
}

}  // namespace tavro::entry
