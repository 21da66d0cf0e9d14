/*
 * Keeps the service's state in SQLite behind one mutex. Every method after open takes mu_ and
 * prepares its statements on the shared connection, so calls run one at a time and a changes() or
 * lastInsertId() read right after a statement refers to that statement. open applies kSchema on
 * each start; tables are created only when missing and the default account row is inserted or
 * ignored, so reopening a file keeps its data. Pinning runs in one transaction, and a session's
 * port is picked and recorded under the same lock.
 */
#include "store.h"

#include <algorithm>

namespace devservice {
namespace {

// WAL with synchronous=NORMAL: a commit costs no fsync, and a crash of the service still
// loses nothing that was committed (only a power cut may drop the newest commits).
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
BEGIN;
CREATE TABLE IF NOT EXISTS account (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  username TEXT NOT NULL,
  email TEXT NOT NULL);
INSERT OR IGNORE INTO account VALUES (1, 'dev', 'dev@localhost');
CREATE TABLE IF NOT EXISTS agent_keys (
  fingerprint TEXT PRIMARY KEY,
  public_key TEXT NOT NULL,
  name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS endpoints (
  slug TEXT PRIMARY KEY,
  local_host TEXT NOT NULL,
  local_port INTEGER NOT NULL,
  pinned_key TEXT);
CREATE TABLE IF NOT EXISTS sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  endpoint TEXT NOT NULL,
  local_host TEXT NOT NULL,
  local_port INTEGER NOT NULL,
  host_header TEXT NOT NULL,
  agent_os TEXT NOT NULL,
  agent_version TEXT NOT NULL,
  agent_key TEXT NOT NULL,
  remote_port INTEGER NOT NULL,
  bytes_in INTEGER NOT NULL DEFAULT 0,
  bytes_out INTEGER NOT NULL DEFAULT 0,
  requests INTEGER NOT NULL DEFAULT 0,
  closed INTEGER NOT NULL DEFAULT 0);
COMMIT;
)sql";

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

quarvel::Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
  quarvel::Result<std::unique_ptr<Database>> db = Database::open(path);
  if (!db.ok()) return db.error();
  if (quarvel::Error err = db.value()->exec(kSchema); !err.ok()) return err;
  return std::unique_ptr<Store>(new Store(std::move(db).value()));
}

Account Store::account() {
  std::lock_guard<std::mutex> lock(mu_);
  Statement q = db_->prepare("SELECT username, email FROM account WHERE id = 1");
  if (!q.step()) return {};
  return {q.text(0), q.text(1)};
}

void Store::setAccount(const Account& a) {
  std::lock_guard<std::mutex> lock(mu_);
  // Two separate updates, each skipped for an empty field, so one field can change alone.
  if (!a.username.empty()) db_->prepare("UPDATE account SET username = ?1 WHERE id = 1").bind(1, a.username).run();
  if (!a.email.empty()) db_->prepare("UPDATE account SET email = ?1 WHERE id = 1").bind(1, a.email).run();
}

bool Store::saveKey(const std::string& fingerprint, const std::string& line, const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  Statement add = db_->prepare("INSERT OR IGNORE INTO agent_keys VALUES (?1, ?2, ?3)");
  add.bind(1, fingerprint).bind(2, line).bind(3, name).run();
  // INSERT OR IGNORE changes no row when the fingerprint exists, and the lock keeps changes() tied
  // to this insert. An existing key then only gets its name updated; its stored line stays.
  if (db_->changes() > 0) return true;
  db_->prepare("UPDATE agent_keys SET name = ?2 WHERE fingerprint = ?1").bind(1, fingerprint).bind(2, name).run();
  return false;
}

std::vector<std::string> Store::keyLines() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  Statement q = db_->prepare("SELECT public_key FROM agent_keys ORDER BY rowid");
  while (q.step()) out.push_back(q.text(0));
  return out;
}

std::optional<std::string> Store::keyName(const std::string& fingerprint) {
  std::lock_guard<std::mutex> lock(mu_);
  Statement q = db_->prepare("SELECT name FROM agent_keys WHERE fingerprint = ?1");
  q.bind(1, fingerprint);
  if (!q.step()) return std::nullopt;
  return q.text(0);
}

bool Store::saveEndpoint(const ReservedEndpoint& e) {
  std::lock_guard<std::mutex> lock(mu_);
  // An upsert keeps the row and its rowid, so pinned_key and the row's place in endpoints() order
  // survive a changed target.
  Statement q = db_->prepare(
      "INSERT INTO endpoints (slug, local_host, local_port) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (slug) DO UPDATE SET local_host = excluded.local_host, local_port = excluded.local_port");
  return q.bind(1, e.slug).bind(2, e.localHost).bind(3, e.localPort).run();
}

std::vector<StoredEndpoint> Store::endpoints() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<StoredEndpoint> out;
  // The LEFT JOIN keeps unpinned endpoints and those whose key is not registered; their NULL pin
  // and name read as empty text.
  Statement q = db_->prepare(
      "SELECT e.slug, e.local_host, e.local_port, e.pinned_key, k.name FROM endpoints e "
      "LEFT JOIN agent_keys k ON k.fingerprint = e.pinned_key ORDER BY e.rowid");
  while (q.step()) {
    out.push_back({{q.text(0), q.text(1), int(q.integer(2))}, q.text(3), q.text(4)});
  }
  return out;
}

bool Store::hasEndpoint(const std::string& slug) {
  std::lock_guard<std::mutex> lock(mu_);
  Statement q = db_->prepare("SELECT 1 FROM endpoints WHERE slug = ?1");
  return q.bind(1, slug).step();
}

PinOutcome Store::pin(const std::string& fingerprint, const std::vector<std::string>& slugs) {
  std::lock_guard<std::mutex> lock(mu_);
  PinOutcome out;
  // BEGIN IMMEDIATE takes the write lock before the reads in pinLocked, so no other connection
  // changes pins between a check and its update; ROLLBACK also undoes the initial unpinning.
  db_->exec("BEGIN IMMEDIATE");
  bool ok = pinLocked(fingerprint, slugs, out);
  db_->exec(ok ? "COMMIT" : "ROLLBACK");
  return out;
}

bool Store::pinLocked(const std::string& fingerprint, const std::vector<std::string>& slugs, PinOutcome& out) {
  // Unpinning every endpoint of this key first lets slugs left out of the list lose their pin.
  if (!db_->prepare("UPDATE endpoints SET pinned_key = NULL WHERE pinned_key = ?1").bind(1, fingerprint).run()) {
    return false;
  }
  for (const auto& slug : slugs) {
    Statement q = db_->prepare("SELECT pinned_key FROM endpoints WHERE slug = ?1");
    if (!q.bind(1, slug).step()) {
      out.unknownSlug = slug;
      // A refused call reports only the unknown slug, since the rollback discards every pin made
      // before it.
      out.skipped.clear();
      return false;
    }
    // A slug still pinned to this same key was listed twice and already pinned earlier in this
    // call, so it is neither changed nor reported.
    if (!q.isNull(0)) {
      // Still pinned after the reset above, so it belongs to another device.
      if (q.text(0) != fingerprint) out.skipped.push_back(slug);
      continue;
    }
    db_->prepare("UPDATE endpoints SET pinned_key = ?2 WHERE slug = ?1").bind(1, slug).bind(2, fingerprint).run();
  }
  return true;
}

SessionOpening Store::openSession(SessionRecord& s, const PortPicker& pick) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<int> taken;
  Statement ports = db_->prepare("SELECT remote_port FROM sessions WHERE closed = 0");
  while (ports.step()) taken.push_back(int(ports.integer(0)));
  // Example: with open sessions on 20001 and 20002, pick receives both; ports of closed sessions
  // count as free again.
  s.remotePort = pick(taken);
  if (s.remotePort == 0) return SessionOpening::noFreePort;
  Statement q = db_->prepare(
      "INSERT INTO sessions (endpoint, local_host, local_port, host_header, agent_os, agent_version, "
      "agent_key, remote_port) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  q.bind(1, s.endpoint).bind(2, s.localHost).bind(3, s.localPort).bind(4, s.hostHeader);
  q.bind(5, s.agentOs).bind(6, s.agentVersion).bind(7, s.agentKey).bind(8, s.remotePort);
  if (!q.run()) return SessionOpening::notStored;
  // Read under the same lock as the insert, so the id is this session's row.
  s.id = db_->lastInsertId();
  return SessionOpening::opened;
}

std::optional<SessionRecord> Store::session(int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  Statement q = db_->prepare(
      "SELECT id, endpoint, local_host, local_port, host_header, agent_os, agent_version, agent_key, "
      "remote_port, bytes_in, bytes_out, requests, closed FROM sessions WHERE id = ?1");
  if (!q.bind(1, id).step()) return std::nullopt;
  SessionRecord s;
  s.id = q.integer(0);
  s.endpoint = q.text(1);
  s.localHost = q.text(2);
  s.localPort = int(q.integer(3));
  s.hostHeader = q.text(4);
  s.agentOs = q.text(5);
  s.agentVersion = q.text(6);
  s.agentKey = q.text(7);
  s.remotePort = int(q.integer(8));
  s.usage = {q.integer(9), q.integer(10), q.integer(11)};
  s.closed = q.integer(12) != 0;
  return s;
}

bool Store::addUsage(int64_t id, const Usage& u) {
  std::lock_guard<std::mutex> lock(mu_);
  Statement q = db_->prepare(
      "UPDATE sessions SET bytes_in = bytes_in + ?2, bytes_out = bytes_out + ?3, requests = requests + ?4 "
      "WHERE id = ?1 AND closed = 0");
  q.bind(1, id).bind(2, u.bytesIn).bind(3, u.bytesOut).bind(4, u.requests);
  // changes() is 0 both for an unknown id and for a closed session, which turns either into false.
  return q.run() && db_->changes() > 0;
}

bool Store::closeSession(int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  Statement q = db_->prepare("UPDATE sessions SET closed = 1 WHERE id = ?1");
  // SQLite counts a matched row as changed even when closed was already 1, so closing twice
  // returns true.
  return q.bind(1, id).run() && db_->changes() > 0;
}

int Store::remotePortFor(const std::string& label) {
  std::lock_guard<std::mutex> lock(mu_);
  if (allDigits(label)) {
    // Eighteen digits always fit in int64_t, while a longer label could exceed it and make
    // std::stoll throw; such labels give 0 instead.
    if (label.size() > 18) return 0;
    Statement q = db_->prepare("SELECT remote_port FROM sessions WHERE closed = 0 AND id = ?1");
    q.bind(1, int64_t(std::stoll(label)));
    // Example: label "42" from "42.localhost" gives the remote port of open session 42, or 0.
    return q.step() ? int(q.integer(0)) : 0;
  }
  // A slug may have several open sessions; the one with the highest id wins.
  Statement q = db_->prepare(
      "SELECT remote_port FROM sessions WHERE closed = 0 AND endpoint = ?1 ORDER BY id DESC LIMIT 1");
  q.bind(1, label);
  return q.step() ? int(q.integer(0)) : 0;
}

}  // namespace devservice
