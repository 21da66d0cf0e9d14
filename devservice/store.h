#pragma once
// The development service's state in one SQLite file: the account, registered agent keys,
// reserved endpoints with their pins, and sessions with their usage. Safe for concurrent use.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sqlite_db.h"

namespace devservice {

struct Account {
  std::string username;
  std::string email;
};

struct ReservedEndpoint {
  std::string slug;
  std::string localHost;
  int localPort = 0;
};

struct StoredEndpoint {
  ReservedEndpoint endpoint;
  std::string pinnedKey;   // fingerprint of the device it is pinned to; empty when free
  std::string pinnedName;  // that device's name
};

struct PinOutcome {
  std::string unknownSlug;           // set when the call was refused and nothing changed
  std::vector<std::string> skipped;  // pinned to another device, left there
};

struct Usage {
  int64_t bytesIn = 0;
  int64_t bytesOut = 0;
  int64_t requests = 0;
};

struct SessionRecord {
  int64_t id = 0;
  std::string endpoint;  // slug, empty for a plain port tunnel
  std::string localHost;
  int localPort = 0;
  std::string hostHeader;
  std::string agentOs;
  std::string agentVersion;
  std::string agentKey;  // fingerprint from X-Quarvel-Key, may be empty
  int remotePort = 0;
  Usage usage;
  bool closed = false;
};

// Chooses a new session's remote port given those of the open sessions; 0 when none is free.
using PortPicker = std::function<int(const std::vector<int>& taken)>;

enum class SessionOpening { opened, noFreePort, notStored };

class Store {
 public:
  static quarvel::Result<std::unique_ptr<Store>> open(const std::string& path);

  Account account();
  // Empty fields keep the stored value.
  void setAccount(const Account& a);

  // Stores the key (or renames its device); true when it was not known before.
  bool saveKey(const std::string& fingerprint, const std::string& line, const std::string& name);
  std::vector<std::string> keyLines();
  // The device name of a registered key.
  std::optional<std::string> keyName(const std::string& fingerprint);

  // Adds the endpoint or updates its local target; its pin stays.
  bool saveEndpoint(const ReservedEndpoint& e);
  std::vector<StoredEndpoint> endpoints();
  bool hasEndpoint(const std::string& slug);
  // Pins the slugs to the key and unpins its others, all or nothing.
  PinOutcome pin(const std::string& fingerprint, const std::vector<std::string>& slugs);

  // Stores a new open session on a remote port from `pick` and sets its id and port. The port
  // is chosen and recorded under one lock, so no two open sessions share one.
  SessionOpening openSession(SessionRecord& s, const PortPicker& pick);
  std::optional<SessionRecord> session(int64_t id);
  // Adds usage to an open session; false when there is no such open session.
  bool addUsage(int64_t id, const Usage& u);
  // Closes a session; false when there is no such session.
  bool closeSession(int64_t id);
  // Remote port of the newest open session with this id (all digits) or endpoint slug; 0 when none.
  int remotePortFor(const std::string& label);

 private:
  explicit Store(std::unique_ptr<Database> db) : db_(std::move(db)) {}
  bool pinLocked(const std::string& fingerprint, const std::vector<std::string>& slugs, PinOutcome& out);

  std::mutex mu_;
  std::unique_ptr<Database> db_;
};

}  // namespace devservice
