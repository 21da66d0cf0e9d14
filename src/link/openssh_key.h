#pragma once
// The OpenSSH private-key container ("openssh-key-v1"), written by hand because libssh cannot
// store a key comment.
#include <array>
#include <cstdint>
#include <string>

namespace quarvel {

using Ed25519Seed = std::array<unsigned char, 32>;
using Ed25519Public = std::array<unsigned char, 32>;

// One unencrypted ed25519 key (cipher and kdf "none") with its comment, PEM-armoured as
// "-----BEGIN OPENSSH PRIVATE KEY-----" with 70-character base64 lines. checkint is the
// random value the format repeats to detect a wrong passphrase.
std::string ed25519PrivateKeyPEM(const Ed25519Seed& seed, const Ed25519Public& pub, const std::string& comment,
                                 uint32_t checkint);

}  // namespace quarvel
