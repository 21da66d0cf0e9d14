#pragma once
// The whole local development service: the control API (FakeApi with ControlService as its
// fallback), the SSH gateway (a supervised sshd) and the public HTTP front.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control_service.h"
#include "fake_api.h"
#include "gateway.h"
#include "public_front.h"

namespace devservice {

struct DevServiceOptions {
  std::string stateDir;  // database, token, gateway files; created with mode 0700
  int apiPort = 0;       // 0: ephemeral, for all three ports
  int sshPort = 0;
  int frontPort = 0;
  // The control API and the gateway listen here (the gateway on 127.0.0.1 too); the public
  // front stays on 127.0.0.1.
  std::string address = "127.0.0.1";
  bool front = true;  // false: public URLs point straight at the remote port
  std::string token;  // empty: the one kept in <stateDir>/token, made on first start
  Account account;
  std::vector<ReservedEndpoint> endpoints;
  int heartbeatInterval = 10;
  std::string latestVersion;
  std::string releaseDir;
};

class DevService {
 public:
  explicit DevService(DevServiceOptions opts);
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  quarvel::Error start();
  // Stops everything it started; sshd by its PID.
  void stop();

  std::string apiUrl() const { return api_->baseUrl(); }
  std::string sshHost() const { return gateway_->sshHost(); }
  const std::string& token() const { return token_; }
  int frontPort() const { return front_ ? front_->port() : 0; }
  FakeApi& api() { return *api_; }
  ControlService& control() { return *control_; }
  Gateway& gateway() { return *gateway_; }

 private:
  void superviseGateway();

  DevServiceOptions opts_;
  std::string token_;
  std::shared_ptr<ControlService> control_;
  std::unique_ptr<PublicFront> front_;
  std::unique_ptr<Gateway> gateway_;
  std::unique_ptr<FakeApi> api_;
  std::thread supervisor_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

}  // namespace devservice
