/*
 * Starts the whole development service and keeps its sshd running. start() runs once before any
 * accessor is used. It fixes the state directory and obtains the token, then opens the optional
 * front, the control service, the gateway and the control API, and only then lets the front serve
 * and starts the supervisor thread. stop() sets stopping_ under mu_, wakes and joins the
 * supervisor, and then stops the API, front and gateway. The destructor calls stop(), so a partly
 * started service is also torn down.
 */
#include "dev_service.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "dev_token.h"
#include "loopback_ports.h"

namespace devservice {
namespace {

quarvel::Error makeDir(const std::string& dir) {
  // An existing directory counts as success and keeps its mode; only a newly made one gets 0700.
  if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return quarvel::Error::sys(errno, dir);
}

}  // namespace

DevService::DevService(DevServiceOptions opts) : opts_(std::move(opts)) {}

DevService::~DevService() { stop(); }

quarvel::Error DevService::start() {
  // sshd wants absolute paths in its configuration.
  std::error_code ec;
  opts_.stateDir = std::filesystem::absolute(opts_.stateDir, ec).lexically_normal().string();
  // lexically_normal keeps the trailing slash of a path like "/tmp/x/", so it is trimmed here to
  // keep "//" out of the derived paths.
  if (!opts_.stateDir.empty() && opts_.stateDir.back() == '/') opts_.stateDir.pop_back();
  std::string gatewayDir = opts_.stateDir + "/gateway";
  if (quarvel::Error err = makeDir(opts_.stateDir); !err.ok()) return err;
  if (quarvel::Error err = makeDir(gatewayDir); !err.ok()) return err;
  token_ = opts_.token;
  if (token_.empty()) {
    quarvel::Result<std::string> token = loadOrCreateToken(opts_.stateDir + "/token");
    if (!token.ok()) return token.error();
    token_ = token.value();
  }
  if (opts_.front) {
    // The lookup reads control_, which is only assigned further down. That is why the front serves
    // only after run(), which is called once control_ exists.
    front_ = std::make_unique<PublicFront>([this](const std::string& label) {
      return control_->store().remotePortFor(label);
    });
    // The front listens before the control service opens, so frontPort() below already reports the
    // bound port, even an ephemeral one, for public URLs.
    if (quarvel::Error err = front_->listen(opts_.frontPort); !err.ok()) return err;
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
  quarvel::Result<std::shared_ptr<ControlService>> control = ControlService::open(c);
  if (!control.ok()) return control.error();
  control_ = control.value();
  GatewayOptions g;
  g.dir = gatewayDir;
  g.authorizedKeysPath = c.authorizedKeysPath;
  g.port = opts_.sshPort;
  g.address = opts_.address;
  gateway_ = std::make_unique<Gateway>(g);
  if (quarvel::Error err = gateway_->start(); !err.ok()) return err;
  api_ = std::make_unique<FakeApi>(opts_.apiPort, opts_.address);
  if (!api_->listening()) {
    return quarvel::Error::msg("control API: cannot listen on " + opts_.address + ":" + std::to_string(opts_.apiPort));
  }
  // Until this line the API has no fallback, so any early request gets FakeApi's plain 404.
  control_->installOn(*api_);
  if (front_) front_->run();
  supervisor_ = std::thread([this] { superviseGateway(); });
  return {};
}

void DevService::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The supervisor is joined before the gateway stops, so it cannot restart sshd during shutdown.
  if (supervisor_.joinable()) supervisor_.join();
  if (api_) api_->stop();
  if (front_) front_->stop();
  if (gateway_) gateway_->stop();
}

// sshd is restarted when nothing listens on its port any more (it died or was killed).
void DevService::superviseGateway() {
  std::unique_lock<std::mutex> lock(mu_);
  // The loop wakes about once a second to probe the port, and it ends as soon as stopping_ is set.
  while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
    // mu_ is released during the probe and restart so stop() can set stopping_ without waiting for
    // a slow restart.
    lock.unlock();
    if (!isLoopbackPortListening(gateway_->port())) gateway_->restart();  // a failure is retried at the next check
    lock.lock();
  }
}

}  // namespace devservice
