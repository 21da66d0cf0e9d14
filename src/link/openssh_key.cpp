#include "link/openssh_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <string_view>

namespace quarvel {
namespace {

constexpr size_t kPemLine = 70;
constexpr size_t kBlockSize = 8;  // cipher "none"

void putU32(std::string& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b += char((v >> shift) & 0xff);
}

void putString(std::string& b, std::string_view s) {
  putU32(b, uint32_t(s.size()));
  b.append(s);
}

std::string_view bytes(const unsigned char* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

std::string publicBlob(const Ed25519Public& pub) {
  std::string b;
  putString(b, "ssh-ed25519");
  putString(b, bytes(pub.data(), pub.size()));
  return b;
}

std::string privateSection(const Ed25519Seed& seed, const Ed25519Public& pub, const std::string& comment,
                           uint32_t checkint) {
  std::string secret(reinterpret_cast<const char*>(seed.data()), seed.size());
  secret.append(bytes(pub.data(), pub.size()));  // the format stores seed || public key
  std::string b;
  putU32(b, checkint);
  putU32(b, checkint);
  putString(b, "ssh-ed25519");
  putString(b, bytes(pub.data(), pub.size()));
  putString(b, secret);
  putString(b, comment);
  for (char pad = 1; b.size() % kBlockSize != 0; ++pad) b += pad;
  OPENSSL_cleanse(secret.data(), secret.size());
  return b;
}

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  out.resize(size_t(n));
  return out;
}

}  // namespace

std::string ed25519PrivateKeyPEM(const Ed25519Seed& seed, const Ed25519Public& pub, const std::string& comment,
                                 uint32_t checkint) {
  std::string section = privateSection(seed, pub, comment, checkint);
  std::string blob("openssh-key-v1", 15);  // the magic includes its terminating NUL
  putString(blob, "none");
  putString(blob, "none");
  putString(blob, "");
  putU32(blob, 1);
  putString(blob, publicBlob(pub));
  putString(blob, section);
  std::string encoded = base64(blob);

  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < encoded.size(); i += kPemLine) {
    pem.append(encoded, i, kPemLine);
    pem += '\n';
  }
  pem += "-----END OPENSSH PRIVATE KEY-----\n";
  OPENSSL_cleanse(section.data(), section.size());
  OPENSSL_cleanse(blob.data(), blob.size());
  OPENSSL_cleanse(encoded.data(), encoded.size());
  return pem;
}

}  // namespace quarvel
