/*
 * Loads the agent's SSH key from disk, or creates an ed25519 key and stores it as OpenSSH PEM
 * text. The text is wiped once libssh has parsed it. Creation writes atomically and never
 * overwrites a file. If another agent wrote the file first, that key is read back and used. The
 * loaded key then feeds fingerprinting, the authorized-keys line, and registerKey, which posts the
 * public key with the device name to the control API.
 */
#include "link/agent_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>

#include "api/client.h"
#include "config/config.h"
#include "config/files.h"
#include "link/openssh_key.h"
#include "state/config.h"
#include "state/text.h"

namespace quarvel {
namespace {

constexpr const char* kKeyComment = "quarvel-agent";

// Owning wrapper: the key is freed with ssh_key_free when the last copy goes.
SshKey ownKey(ssh_key k) { return SshKey(k, ssh_key_free); }

// Parses the PEM text and wipes it: it holds the private key.
Result<SshKey> parseAndWipe(std::string& pem, const std::string& path) {
  ssh_key k = nullptr;
  int rc = ssh_pki_import_privkey_base64(pem.c_str(), nullptr, nullptr, nullptr, &k);
  // The text is wiped before the result is checked, so the private key text is cleared on failure
  // too.
  OPENSSL_cleanse(pem.data(), pem.size());
  if (rc != SSH_OK || !k) return Error::msg("parse " + path + ": not an unencrypted SSH private key");
  return ownKey(k);
}

// A fresh ed25519 key from the system's CSPRNG, as its OpenSSH PEM text.
Error generatePEM(std::string& pem) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!pkey) return Error::msg("generate ed25519 key: failed");
  Ed25519Seed seed;
  Ed25519Public pub;
  size_t seedLen = seed.size(), pubLen = pub.size();
  // A random check integer is handed to the PEM writer.
  uint32_t checkint = 0;
  bool ok = EVP_PKEY_get_raw_private_key(pkey, seed.data(), &seedLen) == 1 &&
            EVP_PKEY_get_raw_public_key(pkey, pub.data(), &pubLen) == 1 &&
            RAND_bytes(reinterpret_cast<unsigned char*>(&checkint), sizeof checkint) == 1;
  EVP_PKEY_free(pkey);
  if (ok) pem = ed25519PrivateKeyPEM(seed, pub, kKeyComment, checkint);
  // The raw seed is wiped whether or not generation succeeded.
  OPENSSL_cleanse(seed.data(), seed.size());
  return ok ? Error() : Error::msg("generate ed25519 key: failed");
}

void writePublicKey(const SshKey& key, const std::string& path) {
  std::string line = authorizedKey(key);
  if (line.empty()) return;
  // Not needed by the agent itself; a failure here is not an error.
  (void)writeFileAtomic(path + ".pub", line + "\n", 0644, Existing::Replace);
}

Result<SshKey> createKey(const std::string& path) {
  std::string pem;
  if (Error gen = generatePEM(pem); !gen.ok()) return gen;
  Error err = makeDirs(dirName(path));
  // Existing::Keep leaves an existing file alone; the EEXIST branch below treats that as another
  // creator having won.
  if (err.ok()) err = writeFileAtomic(path, pem, 0600, Existing::Keep);
  if (!err.ok() && err.sysErrno() == EEXIST) {
    // Another agent created the key meanwhile: use that one.
    OPENSSL_cleanse(pem.data(), pem.size());
    if (err = readWholeFile(path, pem); !err.ok()) return err;
    return parseAndWipe(pem, path);
  }
  if (!err.ok()) {
    OPENSSL_cleanse(pem.data(), pem.size());
    return err;
  }
  Result<SshKey> key = parseAndWipe(pem, path);
  // The .pub file is written only once the new key has parsed.
  if (key.ok()) writePublicKey(key.value(), path);
  return key;
}

}  // namespace

std::string keyPath(const Config& cfg) {
  std::string fromEnv = envOr("QUARVEL_SSH_KEY");
  return fromEnv.empty() ? cfg.dir + "/id_ed25519" : fromEnv;
}

Result<SshKey> ensureKey(const Config& cfg) {
  std::string path = keyPath(cfg);
  std::string pem;
  // Any read failure leads to creating a key. A file that reads but does not parse returns an
  // error and is left as it is.
  if (!readWholeFile(path, pem).ok()) return createKey(path);
  return parseAndWipe(pem, path);
}

std::string fingerprintOf(const SshKey& key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  // Empty text for a null key or a failed hash.
  if (!key || ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK) return "";
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  ssh_clean_pubkey_hash(&hash);
  if (!text) return "";
  std::string fp = text;
  ssh_string_free_char(text);
  return fp;
}

std::string authorizedKey(const SshKey& key) {
  char* b64 = nullptr;
  if (!key || ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK || !b64) return "";
  std::string line = std::string(ssh_key_type_to_char(ssh_key_type(key.get()))) + " " + b64;
  ssh_string_free_char(b64);
  return line;
}

std::string deviceNameOf(const std::string& host) {
  if (host.empty()) return "unnamed device";
  constexpr std::string_view kLocal = ".local";
  // "box.local" gives "box"; "a.local.local" gives "a.local".
  if (host.size() >= kLocal.size() && host.ends_with(kLocal)) return host.substr(0, host.size() - kLocal.size());
  return host;
}

std::string deviceName() {
  char buf[256] = {0};  // host names are at most 255 bytes
  // One byte is held back so the name stays NUL-terminated even if gethostname truncates it.
  if (gethostname(buf, sizeof buf - 1) != 0) return deviceNameOf("");
  return deviceNameOf(buf);
}

Result<std::string> registerKey(const Config& cfg, const ApiTarget& target) {
  Result<SshKey> key = ensureKey(cfg);
  if (!key.ok()) return key.error();
  nlohmann::json body = {{"name", deviceName()}, {"public_key", std::string(trimSpace(authorizedKey(key.value())))}};
  nlohmann::json answer = nlohmann::json::object();
  Result<int> status = api(target, "POST", "/api/agent/keys", &body, &answer);
  if (!status.ok()) return status.error();
  // Any status of 300 or above is a failure, described from the status and the answer body.
  if (status.value() >= 300) return Error::msg(failureText(status.value(), answer));
  return jsonString(answer, "fingerprint");
}

}  // namespace quarvel
