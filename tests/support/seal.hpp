// Encrypts entry configurations the way the publisher does, for registry tests. Each distinct
// (plaintext, pass phrase) is sealed once per process: the 100 000-round key derivation is slow
// on purpose and must stay out of test loops.
#pragma once

#include <string>

namespace tavro::test {

// Base64(salt 64 | nonce 16 | tag 16 | AES-256-GCM ciphertext).
std::string SealEntryConfig(const std::string& plaintext, const std::string& passphrase);

}  // namespace tavro::test
