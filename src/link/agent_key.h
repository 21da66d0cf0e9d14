#pragma once
// The agent's own SSH key: found on disk or created on first use, and registered with the
// control API so the gateway accepts it.
#include <libssh/libssh.h>

#include <memory>
#include <string>

#include "state/error.h"

namespace quarvel {

struct ApiTarget;
struct Config;

using SshKey = std::shared_ptr<ssh_key_struct>;  // frees with ssh_key_free

// QUARVEL_SSH_KEY when set, else <dir>/id_ed25519.
std::string keyPath(const Config& cfg);
// Reads the key, or creates it when the file cannot be read. Never replaces a damaged file.
Result<SshKey> ensureKey(const Config& cfg);
// "SHA256:" + unpadded base64 of the SHA-256 of the public key blob, as ssh-keygen -l prints.
std::string fingerprintOf(const SshKey& key);
// The public key as one authorized-keys line ("ssh-ed25519 AAAA..."), no comment, no line end.
std::string authorizedKey(const SshKey& key);
// Host name without one trailing ".local"; "unnamed device" when unknown.
std::string deviceName();
// deviceName for a given host name; an empty one stands for "unknown".
std::string deviceNameOf(const std::string& host);

// Makes sure the key exists and registers its public key with the control API; gives the
// fingerprint as the service reports it.
Result<std::string> registerKey(const Config& cfg, const ApiTarget& target);

}  // namespace quarvel
