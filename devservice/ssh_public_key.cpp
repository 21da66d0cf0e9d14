#include "ssh_public_key.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>

namespace devservice {
namespace {

constexpr size_t kMaxBlob = 8192;

constexpr std::array<const char*, 7> kKeyTypes = {
    "ssh-ed25519",         "ssh-rsa",
    "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521", "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
};

bool knownType(const std::string& t) {
  for (const char* k : kKeyTypes) {
    if (t == k) return true;
  }
  return false;
}

std::string encode(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

// Strict decoding: only the standard alphabet with "=" padding, which is what OpenSSH writes.
std::optional<std::string> decode(const std::string& b64) {
  if (b64.empty() || b64.size() % 4 != 0 || b64.size() > 4 * (kMaxBlob / 3 + 1)) return std::nullopt;
  for (size_t i = 0; i < b64.size(); ++i) {
    char c = b64[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    bool pad = c == '=' && i + 2 >= b64.size() && (i + 1 == b64.size() || b64[i + 1] == '=');
    if (!alpha && !pad) return std::nullopt;
  }
  std::string out(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
  if (n < 0) return std::nullopt;
  size_t padding = size_t(b64.end()[-1] == '=') + size_t(b64.end()[-2] == '=');
  out.resize(size_t(n) - padding);
  if (encode(out) != b64) return std::nullopt;  // non-canonical trailing bits
  return out;
}

// The first field of the wire encoding: a 32-bit big-endian length and the type name.
std::string blobType(const std::string& blob) {
  if (blob.size() < 4) return "";
  uint32_t len = (uint32_t(uint8_t(blob[0])) << 24) | (uint32_t(uint8_t(blob[1])) << 16) |
                 (uint32_t(uint8_t(blob[2])) << 8) | uint32_t(uint8_t(blob[3]));
  if (len > blob.size() - 4) return "";
  return blob.substr(4, len);
}

}  // namespace

std::string SshPublicKey::fingerprint() const {
  std::string blob = decode(base64).value_or("");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), digest);
  std::string b64 = encode(std::string(reinterpret_cast<char*>(digest), sizeof digest));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::optional<SshPublicKey> parseAuthorizedKey(const std::string& line, std::string* why) {
  auto fail = [why](const char* reason) {
    if (why) *why = reason;
    return std::nullopt;
  };
  size_t space = line.find(' ');
  if (space == std::string::npos) return fail("public_key must be \"<type> <base64>\"");
  SshPublicKey key{line.substr(0, space), line.substr(space + 1)};
  if (!knownType(key.type)) return fail("public_key has an unsupported key type");
  auto blob = decode(key.base64);
  if (!blob) return fail("public_key is not one line of \"<type> <base64>\"");
  if (blob->size() > kMaxBlob || blobType(*blob) != key.type) return fail("public_key data does not match its type");
  return key;
}

}  // namespace devservice
