#pragma once
// The gateway's host key, trusted on first use: known_hosts in the configuration directory,
// OpenSSH format, created empty when missing and only ever appended to.
#include <libssh/libssh.h>

#include <string>

#include "state/error.h"

namespace quarvel {

// "host" for port 22, "[host]:port" otherwise; the host in lower case.
std::string knownHostsPattern(const std::string& host, int port);
// One known_hosts line for the key, with its "\n".
std::string knownHostsLine(const std::string& host, int port, ssh_key key);

// Why a key was refused, when known_hosts itself refused it.
enum class HostKeyRefusal { none, changed, revoked };

// The check for one dial, over the known_hosts file as it was when the dial began.
class HostKeyCheck {
 public:
  HostKeyCheck() = default;
  explicit HostKeyCheck(std::string path, std::string content)
      : path_(std::move(path)), content_(std::move(content)) {}
  // Accepts a known key or an unknown host (appending its line); refuses a changed key.
  // `refusal`, when given, tells a changed or revoked key from a file that failed.
  Error verify(const std::string& host, int port, ssh_key key, HostKeyRefusal* refusal = nullptr) const;

 private:
  std::string path_;
  std::string content_;
};

// Makes sure the configuration directory and its known_hosts exist and loads the file.
Result<HostKeyCheck> hostKeyCallback(const std::string& dir);

}  // namespace quarvel
