/*
 * Runs a private sshd as the SSH gateway. The constructor prepares the directory, an empty
 * authorized_keys file, the port and a host key. start() writes sshd_config, spawns sshd in the
 * foreground and waits up to ten seconds for an SSH banner on 127.0.0.1. stop() kills sshd's
 * descendants first, then sends sshd SIGTERM and, if it does not exit, SIGKILL. Impl holds the
 * options, the port and the pid, and pid > 0 marks a running sshd for both start() and stop().
 */
#include "gateway.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace devservice {
namespace {

using Clock = std::chrono::steady_clock;

// Spawns argv with stdout and stderr appended to logPath; returns the pid or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath) {
  // posix_spawn takes a null-terminated char* array. The pointers stay valid because argv outlives
  // the call.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stdin is /dev/null and stdout is appended to the log. stderr is then a duplicate of stdout, so
  // both streams land in the log.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so args[0] must be a full path.
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

bool runToEnd(const std::vector<std::string>& argv, const std::string& logPath) {
  pid_t pid = spawn(argv, logPath);
  if (pid < 0) return false;
  int status = 0;
  // waitpid is retried only when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Binding loopback port 0 lets the kernel choose a free port, which getsockname reads back; the
// result is 0 on any failure.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// True once something on 127.0.0.1:port sends an SSH banner.
bool answersSsh(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    pollfd p{fd, POLLIN, 0};
    char buf[4] = {};
    // Waits up to 2 s and needs the first four bytes to be "SSH-". A listener that stays silent,
    // or a short read, counts as not answering.
    ok = poll(&p, 1, 2000) == 1 && recv(fd, buf, sizeof buf, 0) == 4 && std::memcmp(buf, "SSH-", 4) == 0;
  }
  close(fd);
  return ok;
}

pid_t parentOf(pid_t pid) {
  // read(2), not a stream: the process may end while we read, and libstdc++ throws on that.
  std::string stat;
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return -1;
  stat.assign(buf, size_t(n));
  // The command name in parentheses may contain spaces or ')', so parsing starts after the last
  // ')', where the state and then the parent pid follow.
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream rest(stat.substr(paren + 1));
  std::string state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// Every live descendant of root. sshd's per-connection processes start sessions of their
// own, so only the parent links find them.
std::vector<pid_t> descendants(pid_t root) {
  std::vector<pid_t> all;
  std::vector<std::pair<pid_t, pid_t>> links;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      // Numeric /proc entries are pids; atoi gives 0 for names like "self", and those are skipped.
      pid_t p = std::atoi(e->d_name);
      if (p > 0) links.emplace_back(p, parentOf(p));
    }
    closedir(d);
  }
  // A depth-first walk over the parent links collected above. A process whose parent could not be
  // read has -1 and never matches.
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    pid_t parent = frontier.back();
    frontier.pop_back();
    for (auto [child, pp] : links) {
      if (pp == parent) {
        all.push_back(child);
        frontier.push_back(child);
      }
    }
  }
  return all;
}

// Waits for the child to end, up to the limit; true when reaped.
bool reap(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  do {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, which also counts as done.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (Clock::now() < deadline);
  return false;
}

std::string currentUser() {
  passwd* pw = getpwuid(geteuid());
  // Falls back to "root" when the effective uid has no passwd entry.
  return pw ? pw->pw_name : "root";
}

}  // namespace

struct Gateway::Impl {
  GatewayOptions opts;
  int port = 0;
  pid_t pid = -1;

  std::string path(const std::string& name) const { return opts.dir + "/" + name; }
  std::string keyPath() const { return path("ssh_host_ed25519_key"); }
  std::string configPath() const { return path("sshd_config"); }
  std::string logPath() const { return path("sshd.log"); }

  bool makeHostKey() {
    // The old files are removed first because ssh-keygen would otherwise prompt before
    // overwriting, and its stdin is /dev/null.
    std::filesystem::remove(keyPath());
    std::filesystem::remove(keyPath() + ".pub");
    return runToEnd({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "gateway", "-f", keyPath()},
                    logPath());
  }

  // 127.0.0.1 always: the readiness and liveness probes look there.
  void writeConfig() const {
    // Rewritten on every start from the current options and the port chosen in the constructor.
    std::ofstream out(configPath(), std::ios::trunc);
    out << "Port " << port << "\n"
        << "ListenAddress 127.0.0.1\n";
    if (!opts.address.empty() && opts.address != "127.0.0.1") out << "ListenAddress " << opts.address << "\n";
    // UsePAM no together with the disabled password and keyboard-interactive methods leaves public
    // keys as the only way to log in.
    out
        << "HostKey " << keyPath() << "\n"
        << "AuthorizedKeysFile " << opts.authorizedKeysPath << "\n"
        << "PidFile " << path("sshd.pid") << "\n"
        << "StrictModes no\n"
        << "UsePAM no\n"
        << "PasswordAuthentication no\n"
        << "KbdInteractiveAuthentication no\n"
        << "PubkeyAuthentication yes\n"
        << "PermitRootLogin prohibit-password\n"
        << "AllowTcpForwarding yes\n"
        << "UseDNS no\n"
        << "MaxStartups 200\n"
        // A client that stops answering (its network died without a reset) is dropped within
        // seconds, and with it the remote ports it held, so the agent that comes back gets
        // them again at once, as from a hosted gateway.
        << "ClientAliveInterval " << kClientAliveInterval << "\n"
        << "ClientAliveCountMax " << kClientAliveCountMax << "\n"
        << "LogLevel " << (opts.logLevel.empty() ? "VERBOSE" : opts.logLevel) << "\n";
    if (!opts.rekeyLimit.empty()) out << "RekeyLimit " << opts.rekeyLimit << "\n";
  }
};

Gateway::Gateway(GatewayOptions opts) : impl_(new Impl{std::move(opts)}) {
  std::filesystem::create_directories(impl_->opts.dir);
  if (!std::filesystem::exists(impl_->opts.authorizedKeysPath)) {
    // An empty file lets sshd find its AuthorizedKeysFile before any key is registered.
    std::ofstream(impl_->opts.authorizedKeysPath).flush();
  }
  // An ephemeral port is picked once and kept, so restart() brings sshd back on the same port.
  impl_->port = impl_->opts.port != 0 ? impl_->opts.port : freePort();
  // A gateway that comes back over the same directory keeps its key, as agents trust it.
  if (!std::filesystem::exists(impl_->keyPath())) impl_->makeHostKey();
}

Gateway::~Gateway() {
  stop();
  delete impl_;
}

quarvel::Error Gateway::start() {
  auto fail = [](const std::string& text) { return quarvel::Error::msg(text); };
  // start() does nothing while a pid is held, so calling it twice does not spawn a second sshd.
  if (impl_->pid > 0) return {};
  // sshd refuses to start without its privilege separation directory.
  if (geteuid() == 0) mkdir("/run/sshd", 0755);
  impl_->writeConfig();
  impl_->pid = spawn({"/usr/sbin/sshd", "-D", "-e", "-f", impl_->configPath()}, impl_->logPath());
  if (impl_->pid < 0) return fail("cannot start /usr/sbin/sshd");
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    int status = 0;
    // An sshd that exits during the wait is reaped here, its pid is cleared, and the error points
    // at the log.
    if (waitpid(impl_->pid, &status, WNOHANG) == impl_->pid) {
      impl_->pid = -1;
      return fail("sshd exited; see " + impl_->logPath());
    }
    if (answersSsh(impl_->port)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On time-out the still-running sshd and its children are killed before the error is returned.
  stop();
  return fail("sshd did not answer on port " + std::to_string(impl_->port));
}

void Gateway::stop() {
  if (impl_->pid <= 0) return;
  // Connection processes first: they outlive the listener otherwise.
  for (pid_t child : descendants(impl_->pid)) kill(child, SIGKILL);
  // sshd gets 5 s to exit after SIGTERM, then SIGKILL and another 5 s.
  kill(impl_->pid, SIGTERM);
  if (!reap(impl_->pid, std::chrono::seconds(5))) {
    kill(impl_->pid, SIGKILL);
    reap(impl_->pid, std::chrono::seconds(5));
  }
  // The pid is cleared even if the final reap timed out.
  impl_->pid = -1;
}

quarvel::Error Gateway::restart() {
  stop();
  return start();
}

void Gateway::regenerateHostKey() { impl_->makeHostKey(); }

int Gateway::port() const { return impl_->port; }

std::string Gateway::sshHost() const {
  std::string host = impl_->opts.address.empty() ? "127.0.0.1" : impl_->opts.address;
  return currentUser() + "@" + host + ":" + std::to_string(impl_->port);
}

std::string Gateway::hostKeyPath() const { return impl_->keyPath(); }

const std::string& Gateway::authorizedKeysPath() const { return impl_->opts.authorizedKeysPath; }

std::string Gateway::logPath() const { return impl_->logPath(); }

}  // namespace devservice
