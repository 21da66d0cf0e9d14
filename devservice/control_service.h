#pragma once
// The control API of the development service: the behaviour behind every /api/agent/ call,
// the release downloads and the install script, backed by the SQLite store. It installs itself as a FakeApi's
// fallback, so tests can still script single answers on top of it.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_api.h"
#include "store.h"

namespace devservice {

struct ControlOptions {
  std::string dbPath;
  std::string authorizedKeysPath;  // the gateway's; registered keys are appended
  std::string token;               // the one authtoken accepted (required)
  Account account;                 // empty fields keep the stored account
  std::vector<ReservedEndpoint> endpoints;  // added or updated at start
  int heartbeatInterval = 10;
  std::string latestVersion;  // announced to agents when not empty
  std::string releaseDir;     // served under /downloads/agent/; empty: none
  // Public URLs are "http://<slug-or-id>.localhost:<frontPort>"; 0 points them straight
  // at "http://127.0.0.1:<remote port>".
  int frontPort = 0;
  // How new sessions get their remote port; empty: a TCP port on 127.0.0.1 that nothing
  // listens on.
  PortPicker pickRemotePort;
};

// Slugs are DNS labels that start with a letter, so they never look like a session id.
bool isValidSlug(const std::string& slug);

class ControlService : public std::enable_shared_from_this<ControlService> {
 public:
  // Opens the database, applies the options and authorises every stored key at the gateway.
  static quarvel::Result<std::shared_ptr<ControlService>> open(ControlOptions opts);

  // Becomes the fallback of `api`, which keeps the service alive while it runs; the install
  // script it serves points at api's base URL.
  void installOn(FakeApi& api);
  Answer handle(const RecordedRequest& r);
  Store& store() { return *store_; }

 private:
  ControlService(ControlOptions opts, std::unique_ptr<Store> store);
  bool authorized(const RecordedRequest& r) const;
  Answer route(const RecordedRequest& r);
  Answer me();
  Answer registerKey(const RecordedRequest& r);
  Answer listEndpoints(const RecordedRequest& r);
  Answer pinEndpoints(const RecordedRequest& r);
  Answer startSession(const RecordedRequest& r);
  Answer heartbeat(const RecordedRequest& r, int64_t id);
  Answer closeSession(int64_t id);
  Answer download(const RecordedRequest& r);
  Answer installer();
  std::string publicUrl(const SessionRecord& s) const;

  ControlOptions opts_;
  std::unique_ptr<Store> store_;
  std::string baseUrl_;  // set before the first request can arrive
  std::mutex keysMu_;  // serialises writes to the authorized_keys file
};

}  // namespace devservice
