#include "link/dial.h"

#include "link/agent_key.h"
#include "link/known_hosts.h"
#include "state/config.h"
#include "state/text.h"
#include "link/io_loop.h"

namespace quarvel {

namespace {

using Session = std::unique_ptr<ssh_session_struct, decltype(&ssh_free)>;

Error libError(ssh_session s, const std::string& what) {
  return Error::msg(what + ": " + ssh_get_error(s));
}

Error configure(ssh_session s, const SshAddress& target, const HostPort& hp, const std::string& knownHosts) {
  bool no = false;
  bool yes = true;
  long timeout = kDialTimeoutSeconds;
  unsigned int port = unsigned(hp.port);
  // Only the settings given here: no ~/.ssh/config, no other known_hosts files.
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_HOST, hp.host.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_USER, target.user.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_NODELAY, &yes) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, knownHosts.c_str()) != SSH_OK) {
    return libError(s, "ssh options");
  }
  return {};
}

Error checkHostKey(ssh_session s, const HostKeyCheck& check, const HostPort& hp) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) return libError(s, "ssh: host key");
  Error err = check.verify(hp.host, hp.port, key);
  ssh_key_free(key);
  return err;
}

Error login(ssh_session s, const SshKey& key) {
  int rc = ssh_userauth_publickey(s, nullptr, key.get());
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_ERROR) return libError(s, "ssh: login");
  return Error::msg("ssh: unable to authenticate, attempted methods [none publickey], no supported methods remain");
}

Result<std::shared_ptr<IoLoop>> dialWithKey(const Config& cfg, const SshKey& key) {
  Result<HostKeyCheck> check = hostKeyCallback(cfg.dir);
  if (!check.ok()) return check.error();
  SshAddress target = sshAddr(cfg);
  HostPort hp;
  if (Error e = splitHostPort(target.addr, hp); !e.ok()) return e;

  Session s(ssh_new(), &ssh_free);
  if (!s) return Error::msg("ssh: out of memory");
  if (Error e = configure(s.get(), target, hp, cfg.dir + "/known_hosts"); !e.ok()) return e;
  if (ssh_connect(s.get()) != SSH_OK) return libError(s.get(), "dial tcp " + target.addr);
  Error err = checkHostKey(s.get(), check.value(), hp);
  if (err.ok()) err = login(s.get(), key);
  if (!err.ok()) {
    ssh_disconnect(s.get());
    return err;
  }
  return IoLoop::start(s.release());
}

}  // namespace

SshAddress sshAddr(const Config& cfg) {
  SshAddress a{"tunnel", cfg.sshHost};
  size_t at = cfg.sshHost.find('@');
  if (at != std::string::npos) {
    a.user = cfg.sshHost.substr(0, at);
    a.addr = cfg.sshHost.substr(at + 1);
  }
  if (a.addr.find(':') == std::string::npos) a.addr += ":22";
  return a;
}

Error splitHostPort(const std::string& addr, HostPort& out) {
  std::string portText;
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Error::msg("address " + addr + ": missing port in address");
    }
    out.host = addr.substr(1, close - 1);
    portText = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return Error::msg("address " + addr + ": missing port in address");
    if (addr.find(':') != colon) return Error::msg("address " + addr + ": too many colons in address");
    out.host = addr.substr(0, colon);
    portText = addr.substr(colon + 1);
  }
  long long port = 0;
  if (!parseInt64(portText, port) || port < 0 || port > 65535) {
    return Error::msg("address " + addr + ": invalid port");
  }
  out.port = int(port);
  return {};
}

Result<std::shared_ptr<IoLoop>> dialSSH(const Config& cfg) {
  Result<SshKey> key = ensureKey(cfg);
  if (!key.ok()) return key.error();
  return dialWithKey(cfg, key.value());
}

}  // namespace quarvel
