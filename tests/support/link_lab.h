#pragma once
// A link lab (bench/links/lab.sh) for tests that need a real network path between the agent
// and the gateway: client and gateway network namespaces joined by an emulated link that can
// delay, shape and silently drop. Needs root; available() says whether this process can.
#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

class LinkLab {
 public:
  // Brings a lab up with lab.sh settings such as {"--rtt-ms", "40"}; ok() tells whether it
  // came up, error() why not.
  explicit LinkLab(const std::vector<std::string>& settings = {});
  ~LinkLab();  // takes the lab down: every process in it ends, nothing is left behind
  LinkLab(const LinkLab&) = delete;
  LinkLab& operator=(const LinkLab&) = delete;

  // Root, and the lab's programs built: the precondition of every lab test.
  static bool available();

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  std::string clientNs() const { return "qlab-" + name_ + "-c"; }
  std::string gatewayNs() const { return "qlab-" + name_ + "-g"; }
  static constexpr const char* kClientAddr = "10.213.0.2";
  static constexpr const char* kGatewayAddr = "10.213.0.1";

  // argv that runs a command on the client or the gateway side, for testsupport::Child.
  std::vector<std::string> onClient(const std::vector<std::string>& argv) const;
  std::vector<std::string> onGateway(const std::vector<std::string>& argv) const;

  // Silent drop of every frame both ways, and back; readdress moves the client to addr (or
  // deletes and adds its address again when addr is empty). True on success.
  bool drop();
  bool restore();
  bool readdress(const std::string& addr = "");

  // A socket created inside the client or the gateway namespace (any thread may use it).
  int clientSocket(int type) const;
  int gatewaySocket(int type) const;

  // Runs `lab.sh <command> <name> <args...>`; true when it exited with status 0.
  bool lab(const std::string& command, const std::vector<std::string>& args = {},
           std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  std::string name_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace testsupport
