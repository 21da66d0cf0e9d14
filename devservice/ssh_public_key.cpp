/*
 * Validates an authorized-key line and fingerprints the key. parseAuthorizedKey splits at the
 * first space, finds the type in a fixed shape table, decodes the base64 strictly and checks the
 * wire blob's field layout against that shape. Strict decoding gives each accepted key exactly one
 * base64 spelling.
 */
#include "ssh_public_key.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <vector>

namespace devservice {
namespace {

// Upper bound on a decoded key blob. decode caps its input at 4 * (8192 / 3 + 1) = 10924
// characters, and a blob that still exceeds this is refused after decoding.
constexpr size_t kMaxBlob = 8192;

// The wire encoding of each key type: its number of length-prefixed fields (type name
// included), which field holds a raw ed25519 key, and which one names the curve.
struct KeyShape {
  const char* type;
  size_t fields;
  int ed25519Field;
  const char* curve;
};

constexpr std::array<KeyShape, 7> kShapes = {{
    {"ssh-ed25519", 2, 1, nullptr},
    {"ssh-rsa", 3, -1, nullptr},
    {"ecdsa-sha2-nistp256", 3, -1, "nistp256"},
    {"ecdsa-sha2-nistp384", 3, -1, "nistp384"},
    {"ecdsa-sha2-nistp521", 3, -1, "nistp521"},
    {"sk-ssh-ed25519@openssh.com", 3, 1, nullptr},
    {"sk-ecdsa-sha2-nistp256@openssh.com", 4, -1, "nistp256"},
}};

const KeyShape* shapeOf(const std::string& type) {
  for (const auto& s : kShapes) {
    if (type == s.type) return &s;
  }
  return nullptr;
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
    // A "=" may only fill the last two places, and in the second-to-last place only when the last
    // is "=" too.
    bool pad = c == '=' && i + 2 >= b64.size() && (i + 1 == b64.size() || b64[i + 1] == '=');
    if (!alpha && !pad) return std::nullopt;
  }
  std::string out(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts 3 bytes per group including padding, so a final group ending in "=="
  // yields 3 and leaves 1 real byte after subtracting 2.
  size_t padding = size_t(b64.end()[-1] == '=') + size_t(b64.end()[-2] == '=');
  out.resize(size_t(n) - padding);
  if (encode(out) != b64) return std::nullopt;  // non-canonical trailing bits
  return out;
}

// Splits the wire encoding into its fields (each a 32-bit big-endian length and the bytes);
// nullopt when the lengths do not add up to the whole blob.
std::optional<std::vector<std::string>> wireFields(const std::string& blob) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < blob.size()) {
    if (blob.size() - at < 4) return std::nullopt;
    uint32_t len = 0;
    // Example: an ed25519 blob is 4 + 11 ("ssh-ed25519") + 4 + 32 = 51 bytes in two fields.
    for (int i = 0; i < 4; ++i) len = (len << 8) | uint8_t(blob[at + size_t(i)]);
    at += 4;
    // Compared against the remaining size rather than computing at + len, so a huge length cannot
    // wrap around.
    if (len > blob.size() - at) return std::nullopt;
    out.push_back(blob.substr(at, len));
    at += len;
  }
  return out;
}

bool matchesShape(const std::string& blob, const KeyShape& shape) {
  auto fields = wireFields(blob);
  if (!fields || fields->size() != shape.fields || (*fields)[0] != shape.type) return false;
  // For ed25519 types the key field must hold exactly 32 bytes; for ECDSA types field 1 must name
  // the curve of the type.
  if (shape.ed25519Field >= 0 && (*fields)[size_t(shape.ed25519Field)].size() != 32) return false;
  return !shape.curve || (*fields)[1] == shape.curve;
}

}  // namespace

std::string SshPublicKey::fingerprint() const {
  // A base64 that fails to decode is hashed as an empty blob; keys returned by parseAuthorizedKey
  // decode.
  std::string blob = decode(base64).value_or("");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), digest);
  std::string b64 = encode(std::string(reinterpret_cast<char*>(digest), sizeof digest));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

quarvel::Result<SshPublicKey> parseAuthorizedKey(const std::string& line) {
  auto fail = [](const char* reason) { return quarvel::Error::msg(reason); };
  size_t space = line.find(' ');
  if (space == std::string::npos) return fail("public_key must be \"<type> <base64>\"");
  // Everything after the first space becomes the base64, so a trailing comment or a second space
  // makes decode fail.
  SshPublicKey key{line.substr(0, space), line.substr(space + 1)};
  const KeyShape* shape = shapeOf(key.type);
  if (!shape) return fail("public_key has an unsupported key type");
  auto blob = decode(key.base64);
  if (!blob) return fail("public_key is not one line of \"<type> <base64>\"");
  if (blob->size() > kMaxBlob || !matchesShape(*blob, *shape)) return fail("public_key data does not match its type");
  return key;
}

}  // namespace devservice
