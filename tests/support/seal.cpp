/*
 * Seals a text under a pass phrase with PBKDF2 and AES-256-GCM, and remembers the result for the
 * life of the process. Salt and nonce are random, yet a repeated pair returns the identical string
 * because it comes from the map.
 */
#include "support/seal.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/base64.hpp"

namespace tavro::test {

std::string SealEntryConfig(const std::string& plaintext, const std::string& passphrase) {
    static std::mutex mu;
    static std::map<std::pair<std::string, std::string>, std::string> sealed;
    // Held through the key derivation too, so two threads asking for the same pair derive it once.
    std::lock_guard lk(mu);
    auto key = std::make_pair(plaintext, passphrase);
    if (auto it = sealed.find(key); it != sealed.end()) return it->second;

    // Offsets are salt 0, nonce 64, tag 80, ciphertext 96. GCM adds no padding, so 5 bytes of
    // plaintext give 101 bytes.
    std::vector<unsigned char> out(96 + plaintext.size());
    unsigned char* salt = out.data();
    unsigned char* nonce = salt + 64;
    unsigned char* tag = nonce + 16;
    unsigned char* ct = tag + 16;
    RAND_bytes(salt, 64);
    RAND_bytes(nonce, 16);
    unsigned char k[32];
    PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt, 64, 100000,
                      EVP_sha512(), 32, k);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    // The 16-byte nonce length must be set before the nonce is loaded, as GCM defaults to 12. The
    // tag exists only after the final call.
    bool ok =
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, k, nonce) == 1 &&
        (plaintext.empty() ||
         EVP_EncryptUpdate(ctx, ct, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                           static_cast<int>(plaintext.size())) == 1) &&
        EVP_EncryptFinal_ex(ctx, ct + len, &fin) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("sealing failed");
    std::string b64 = EncodeBase64(out);
    sealed.emplace(key, b64);
    return b64;
}

}  // namespace tavro::test
