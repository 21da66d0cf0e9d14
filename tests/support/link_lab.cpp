/*
 * Drives the lab script for a LinkLab. Each lab action runs the script as a Child with the lab's
 * name and LINKLAB_BIN, and a failure leaves its exit status or time-out, plus standard error, in
 * error_. The constructor first collects labs left behind, once per process, and then brings its
 * own lab up; the destructor takes it down. Sockets for either side come from a short-lived thread
 * that joins the namespace.
 */
#include "support/link_lab.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/process.h"

namespace testsupport {
namespace {

const std::string kLabScript = std::string(QUARVEL_SOURCE_DIR) + "/bench/links/lab.sh";

// Unique among the labs of this machine: the process id and a counter.
std::string freshName() {
  // Shared by every LinkLab of the process; the modulo keeps names short, e.g. pid 123456 with
  // counter 7 gives "t234567".
  static std::atomic<int> counter{0};
  return "t" + std::to_string(getpid() % 100000) + std::to_string(counter++ % 100);
}

// A socket made on a thread of its own that joined the namespace; the socket stays there.
int socketInNamespace(const std::string& ns, int type) {
  int fd = -1;
  // Only the helper thread joins the namespace, so the caller's thread keeps its own; fd is set
  // before join() returns and stays -1 when the namespace cannot be opened or joined.
  std::thread([&] {
    int nsFd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) return;
    if (setns(nsFd, CLONE_NEWNET) == 0) fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    close(nsFd);
  }).join();
  return fd;
}

}  // namespace

bool LinkLab::available() {
  return geteuid() == 0 && access(QUARVEL_LINKLAB_BIN "/linkwire", X_OK) == 0 && access("/usr/sbin/ip", X_OK) == 0;
}

LinkLab::LinkLab(const std::vector<std::string>& settings) : name_(freshName()) {
  // Labs of test runs that were killed stay behind; their owners are gone.
  static std::once_flag collected;
  // Collection runs at most once per process, before the first lab comes up, bounded by 60 s.
  std::call_once(collected, [] { Child({kLabScript, "gc"}, {{"LINKLAB_BIN", QUARVEL_LINKLAB_BIN}}).wait(std::chrono::seconds(60)); });
  ok_ = lab("up", settings);
}

LinkLab::~LinkLab() { lab("down"); }

bool LinkLab::lab(const std::string& command, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  std::vector<std::string> argv{kLabScript, command, name_};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c(argv, {{"LINKLAB_BIN", QUARVEL_LINKLAB_BIN}});
  auto status = c.wait(limit);
  if (status == 0) return true;
  // A nullopt status is reported as a time-out; death by a signal reads as "status -1".
  error_ = "lab.sh " + command + ": " + (status ? "status " + std::to_string(*status) : "time-out") + ": " + c.err();
  return false;
}

std::vector<std::string> LinkLab::onClient(const std::vector<std::string>& argv) const {
  std::vector<std::string> all{kLabScript, "client", name_};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

std::vector<std::string> LinkLab::onGateway(const std::vector<std::string>& argv) const {
  std::vector<std::string> all{kLabScript, "gateway", name_};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

bool LinkLab::drop() { return lab("drop"); }
bool LinkLab::restore() { return lab("restore"); }
bool LinkLab::readdress(const std::string& addr) { return addr.empty() ? lab("readdress") : lab("readdress", {addr}); }

int LinkLab::clientSocket(int type) const { return socketInNamespace(clientNs(), type); }
int LinkLab::gatewaySocket(int type) const { return socketInNamespace(gatewayNs(), type); }

}  // namespace testsupport
