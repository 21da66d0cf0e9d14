#include "dev_service.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "dev_token.h"
#include "loopback_ports.h"

namespace devservice {
namespace {

bool makeDir(const std::string& dir, std::string* why) {
  if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return true;
  if (why) *why = dir + ": " + std::strerror(errno);
  return false;
}

}  // namespace

DevService::DevService(DevServiceOptions opts) : opts_(std::move(opts)) {}

DevService::~DevService() { stop(); }

bool DevService::start(std::string* why) {
  // sshd wants absolute paths in its configuration.
  std::error_code ec;
  opts_.stateDir = std::filesystem::absolute(opts_.stateDir, ec).lexically_normal().string();
  if (!opts_.stateDir.empty() && opts_.stateDir.back() == '/') opts_.stateDir.pop_back();
  std::string gatewayDir = opts_.stateDir + "/gateway";
  if (!makeDir(opts_.stateDir, why) || !makeDir(gatewayDir, why)) return false;
  token_ = opts_.token.empty() ? loadOrCreateToken(opts_.stateDir + "/token", why) : opts_.token;
  if (token_.empty()) return false;
  if (opts_.front) {
    front_ = std::make_unique<PublicFront>([this](const std::string& label) {
      return control_->store().remotePortFor(label);
    });
    if (!front_->listen(opts_.frontPort, why)) return false;
  }
  ControlOptions c;
  c.dbPath = opts_.stateDir + "/devservice.db";
  c.authorizedKeysPath = gatewayDir + "/authorized_keys";
  c.token = token_;
  c.account = opts_.account;
  c.endpoints = opts_.endpoints;
  c.heartbeatInterval = opts_.heartbeatInterval;
  c.latestVersion = opts_.latestVersion;
  c.releaseDir = opts_.releaseDir;
  c.frontPort = frontPort();
  control_ = ControlService::open(c, why);
  if (!control_) return false;
  GatewayOptions g;
  g.dir = gatewayDir;
  g.authorizedKeysPath = c.authorizedKeysPath;
  g.port = opts_.sshPort;
  g.address = opts_.address;
  gateway_ = std::make_unique<Gateway>(g);
  if (!gateway_->start(why)) return false;
  api_ = std::make_unique<FakeApi>(opts_.apiPort, opts_.address);
  if (!api_->listening()) {
    if (why) *why = "control API: cannot listen on " + opts_.address + ":" + std::to_string(opts_.apiPort);
    return false;
  }
  control_->installOn(*api_);
  if (front_) front_->run();
  supervisor_ = std::thread([this] { superviseGateway(); });
  return true;
}

void DevService::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (supervisor_.joinable()) supervisor_.join();
  if (api_) api_->stop();
  if (front_) front_->stop();
  if (gateway_) gateway_->stop();
}

// sshd is restarted when nothing listens on its port any more (it died or was killed).
void DevService::superviseGateway() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
    lock.unlock();
    if (!isLoopbackPortListening(gateway_->port())) gateway_->restart(nullptr);
    lock.lock();
  }
}

}  // namespace devservice
