#pragma once
// Checks an agent's public key as it arrives in a registration and computes its fingerprint.
#include <string>

#include "state/error.h"

namespace devservice {

struct SshPublicKey {
  std::string type;    // e.g. "ssh-ed25519"
  std::string base64;  // canonical standard base64 of the wire encoding
  std::string line() const { return type + " " + base64; }
  // "SHA256:" + unpadded base64 of the SHA-256 of the wire encoding.
  std::string fingerprint() const;
};

// Accepts exactly "<type> <base64>": a known SSH key type, one space, canonical base64 whose
// decoded blob is a well-formed key of that type. Anything else (options, comments, line breaks,
// other white space) is refused with a reason.
quarvel::Result<SshPublicKey> parseAuthorizedKey(const std::string& line);

}  // namespace devservice
