/*
 * Dials the gateway in a fixed order: agent key, known_hosts checker, address, a socket through
 * the proxy or direct, TCP tuning, libssh settings, handshake, host-key check and public-key
 * login; the session and socket then go to IoLoop::start. Each failure becomes user text through
 * dialNote with the step it came from. A fresh Attempt runs each dial, and the addresses it found
 * unreachable stay in the Dialer so the following pause can wait for that path to answer again.
 */
#include "link/dial.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "link/agent_key.h"
#include "link/dial_failure.h"
#include "link/io_loop.h"
#include "link/known_hosts.h"
#include "link/proxy_connect.h"
#include "state/config.h"
#include "state/text.h"

namespace quarvel {

namespace {

using Session = std::unique_ptr<ssh_session_struct, decltype(&ssh_free)>;

// A connected socket until it is handed on.
class Socket {
 public:
  // Closes the descriptor on any return before release().
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Error libError(ssh_session s, const std::string& what) {
  return Error::msg(what + ": " + ssh_get_error(s));
}

Error configure(ssh_session s, const SshAddress& target, const HostPort& hp, const std::string& knownHosts,
                int fd, uint64_t rekeyBytes) {
  // ssh_options_set reads each value through a pointer, so each is held in a local of the type its
  // option expects.
  bool no = false;
  long timeout = kDialTimeoutSeconds;
  unsigned int port = unsigned(hp.port);
  socket_t sock = fd;
  // Only the settings given here: no ~/.ssh/config, no other known_hosts files. The host and
  // port are the gateway's even when the socket goes through a proxy: they name its key.
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_HOST, hp.host.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_USER, target.user.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, knownHosts.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_FD, &sock) != SSH_OK) {
    return libError(s, "ssh options");
  }
  // Zero leaves libssh's own rekey limit in place.
  if (rekeyBytes > 0 && ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &rekeyBytes) != SSH_OK) {
    return libError(s, "ssh options");
  }
  return {};
}

// What the library would set on a socket of its own, and the limit for unacknowledged bytes.
void tune(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // TCP_USER_TIMEOUT takes milliseconds, so kUnackedLimit gives 10000.
  unsigned int ms = unsigned(kUnackedLimit.count());
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

// One dial's way to a failure or a live connection.
class Attempt {
 public:
  Attempt(const Config& cfg, const Getenv& env) : cfg_(cfg), env_(env) {}

  // Each step returns at once on failure; the socket and session are released to the I/O loop only
  // when every step passed.
  Result<std::shared_ptr<IoLoop>> run() {
    Result<SshKey> key = ensureKey(cfg_);
    if (!key.ok()) return fail(DialStep::agentKey, key.error());
    Result<HostKeyCheck> check = hostKeyCallback(cfg_.dir);
    if (!check.ok()) return fail(DialStep::knownHosts, check.error());
    target_ = sshAddr(cfg_);
    // An address that does not split is returned as it is, without a dial step.
    if (Error e = splitHostPort(target_.addr, hp_); !e.ok()) return e;
    Result<int> fd = connectSocket();
    if (!fd.ok()) return fd.error();
    Socket sock(fd.value());
    tune(sock.get());

    Session s(ssh_new(), &ssh_free);
    if (!s) return Error::msg("ssh: out of memory");
    if (Error e = handshake(s.get(), sock.get(), key.value(), check.value()); !e.ok()) {
      // The library closes the socket it was handed when the connection fails: its number
      // may be another thread's descriptor by now.
      if (ssh_get_fd(s.get()) == SSH_INVALID_SOCKET) sock.release();
      return e;
    }
    return IoLoop::start(s.release(), sock.release(), !viaProxy_);
  }

  std::vector<TcpAddress> takeDeadPath() { return std::move(deadPath_); }

 private:
  Error handshake(ssh_session s, int fd, const SshKey& key, const HostKeyCheck& check) {
    if (Error e = configure(s, target_, hp_, cfg_.dir + "/known_hosts", fd, cfg_.sshRekeyBytes); !e.ok()) return e;
    if (ssh_connect(s) != SSH_OK) return fail(DialStep::sshHandshake, Error::msg(ssh_get_error(s)));
    if (Error e = checkHostKey(s, check); !e.ok()) {
      ssh_disconnect(s);
      return e;
    }
    if (Error e = login(s, key); !e.ok()) {
      ssh_disconnect(s);
      return e;
    }
    return {};
  }

  Error fail(DialStep step, Error cause) { return Error::msg(dialNote({step, target_.addr, std::move(cause)})); }

  // A connected socket to the gateway, through the proxy when one is set for it.
  Result<int> connectSocket() {
    auto limit = std::chrono::seconds(kDialTimeoutSeconds);
    Result<std::optional<ProxyUrl>> proxy = proxyFor(hp_.host, env_);
    if (!proxy.ok()) return proxy.error();
    viaProxy_ = proxy.value().has_value();
    if (viaProxy_) {
      ProxyConnectResult r = connectThroughProxy(*proxy.value(), hp_.host, hp_.port, limit);
      if (!r.err.ok()) {
        // Through a proxy the dead path comes from the proxy connect itself and is kept for any
        // failure it reports.
        deadPath_ = std::move(r.deadPath);
        return fail(DialStep::proxy, r.err);
      }
      return r.fd;
    }
    TcpConnectResult r = connectTcp(hp_.host, hp_.port, limit);
    if (!r.err.ok()) {
      if (r.failedAt == TcpStep::resolve) return fail(DialStep::resolve, r.err);
      // Only errors that pathFailure accepts mark the addresses as a dead path; a lookup failure
      // leaves none, so the pause then simply waits out its time.
      if (pathFailure(r.err.sysErrno())) deadPath_ = std::move(r.addresses);
      return fail(DialStep::tcpConnect, r.err);
    }
    return r.fd;
  }

  Error checkHostKey(ssh_session s, const HostKeyCheck& check) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) != SSH_OK) return fail(DialStep::sshHandshake, Error::msg(ssh_get_error(s)));
    HostKeyRefusal refusal = HostKeyRefusal::none;
    Error err = check.verify(hp_.host, hp_.port, key, &refusal);
    // The key is freed before the verdict is looked at, on every path.
    ssh_key_free(key);
    if (err.ok()) return err;
    // Only a changed or revoked key gets its own step; any other refusal or error is reported as a
    // known_hosts problem.
    switch (refusal) {
      case HostKeyRefusal::changed:
        return fail(DialStep::hostKeyChanged, err);
      case HostKeyRefusal::revoked:
        return fail(DialStep::hostKeyRevoked, err);
      case HostKeyRefusal::none:
        break;
    }
    return fail(DialStep::knownHosts, err);
  }

  Error login(ssh_session s, const SshKey& key) {
    // A null user name makes libssh use the one set through SSH_OPTIONS_USER in configure().
    int rc = ssh_userauth_publickey(s, nullptr, key.get());
    if (rc == SSH_AUTH_SUCCESS) return {};
    // SSH_AUTH_ERROR counts as a handshake failure; any other code that is not success reads as
    // the key refused.
    if (rc == SSH_AUTH_ERROR) return fail(DialStep::sshHandshake, Error::msg(ssh_get_error(s)));
    return fail(DialStep::auth, Error::msg("publickey refused"));
  }

  const Config& cfg_;
  const Getenv& env_;
  SshAddress target_;
  HostPort hp_;
  bool viaProxy_ = false;
  std::vector<TcpAddress> deadPath_;
};

}  // namespace

SshAddress sshAddr(const Config& cfg) {
  // "ops@gw" gives user ops and gw:22; "gw:2222" gives tunnel and gw:2222. Any colon after the '@'
  // counts as a port already given, so a bare IPv6 literal gets no :22 added.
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
  // "[fe80::1]:22" gives host fe80::1 and port 22; the bracket form needs ':' right after ']'.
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
    // Without brackets a second colon is refused, e.g. "::1:22", since host and port cannot be
    // told apart.
    if (addr.find(':') != colon) return Error::msg("address " + addr + ": too many colons in address");
    out.host = addr.substr(0, colon);
    portText = addr.substr(colon + 1);
  }
  long long port = 0;
  // Ports 0 through 65535 pass; text that parseInt64 rejects is an invalid port.
  if (!parseInt64(portText, port) || port < 0 || port > 65535) {
    return Error::msg("address " + addr + ": invalid port");
  }
  out.port = int(port);
  return {};
}

Dialer::Dialer(const Config& cfg, std::shared_ptr<LinkCue> cue, Getenv env)
    : cfg_(cfg), cue_(std::move(cue)), env_(std::move(env)) {}

Result<std::shared_ptr<IoLoop>> Dialer::dial() {
  // A new Attempt per dial, so the dead path describes only the last dial and is empty whenever
  // that dial recorded none.
  Attempt attempt(cfg_, env_);
  Result<std::shared_ptr<IoLoop>> r = attempt.run();
  deadPath_ = attempt.takeDeadPath();
  return r;
}

void Dialer::pause(int seconds, const QuitSignal& quit) {
  int cueFd = cue_ ? cue_->fd() : -1;
  auto limit = std::chrono::seconds(seconds);
  if (!deadPath_.empty()) {
    waitForPath(deadPath_, limit, {quit.fd(), cueFd});
  } else {
    // poll ignores a negative descriptor, so without a cue only quit ends the wait early.
    pollfd fds[2] = {{quit.fd(), POLLIN, 0}, {cueFd, POLLIN, 0}};
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Rounding up waits out a remainder under a millisecond instead of ending early; the loop
      // repeats only on EINTR, and any ready descriptor or the time-out ends it.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0 || poll(fds, 2, int(left)) != -1 || errno != EINTR) break;
    }
  }
  // Taken however the wait ended, a time-out included.
  if (cue_) cue_->take();
}

}  // namespace quarvel
