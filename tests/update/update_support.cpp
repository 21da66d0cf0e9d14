#include "update/update_support.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "fake_api.h"
#include "state/version.h"
#include "support/process.h"
#include "update/checksum.h"
#include "update/update.h"
#include "update/version.h"

namespace updatetest {
namespace {

constexpr uid_t kNobody = 65534;

std::string readAll(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

}  // namespace

std::string olderVersion() {
  quarvel::Version v = quarvel::parseVersion(quarvel::agentVersion);
  if (v.patch > 0) --v.patch;
  else if (v.minor > 0) --v.minor;
  else --v.major;
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

std::string checksumsFor(const std::string& asset) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("asset"), asset);
  std::string sum;
  quarvel::fileSHA256(dir.file("asset"), sum);
  return sum + "  " + quarvel::kReleaseAsset + "\n";
}

void serveRelease(devservice::FakeApi& api, const std::string& asset, const std::string& sums) {
  api.on("GET", std::string("/downloads/agent/") + quarvel::kReleaseAsset,
         devservice::Answer{200, asset, "application/octet-stream"});
  api.on("GET", "/downloads/agent/SHA256SUMS", devservice::Answer{200, sums, "text/plain"});
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

std::optional<std::string> runUnprivileged(const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    bool dropped = geteuid() != 0 || (setgid(kNobody) == 0 && setuid(kNobody) == 0);
    std::string result = dropped ? "+" + fn() : "-";
    ssize_t ignored = write(fds[1], result.data(), result.size());
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  std::string out = pid > 0 ? readAll(fds[0], std::chrono::seconds(20)) : "";
  close(fds[0]);
  if (pid > 0) {
    kill(pid, SIGKILL);  // no-op when it has exited; a hung child must not outlive the test
    waitpid(pid, nullptr, 0);
  }
  if (out.empty() || out[0] != '+') return std::nullopt;
  return out.substr(1);
}

}  // namespace updatetest
