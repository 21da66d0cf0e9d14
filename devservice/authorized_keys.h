#pragma once
// The gateway's authorized_keys file: keys are appended once, in canonical form only.
#include <string>

#include "state/error.h"

#include "ssh_public_key.h"

namespace devservice {

// Appends the key's "<type> <base64>" line unless a line already carries that key.
// Creates the file with mode 0600. Not safe against concurrent callers: serialise them.
quarvel::Error authorizeKey(const std::string& path, const SshPublicKey& key);

}  // namespace devservice
