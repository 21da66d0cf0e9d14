/*
 * Serves the development control API. handle() answers the download and install-script paths
 * without a token, requires the bearer token for every /api/ path, and passes those on to route(),
 * which picks a handler by exact path and method. Handlers parse JSON bodies through JsonBody,
 * validate them, read or change the shared Store, and answer with JSON built by message() or
 * answer(). open() must run first: it checks the options, opens the store, saves the account and
 * endpoints, and writes every stored key back into the gateway's authorized_keys file.
 * registerKey() holds keysMu_ while it appends to that file.
 */
#include "control_service.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <sstream>

#include "authorized_keys.h"
#include "install_script.h"
#include "loopback_ports.h"
#include "json_body.h"
#include "release_files.h"
#include "ssh_public_key.h"

namespace devservice {
namespace {

using Json = nlohmann::json;

constexpr const char* kSessionsPath = "/api/agent/sessions";
constexpr const char* kDownloadsPath = "/downloads/agent/";
constexpr size_t kMaxDeviceName = 255;

// Error and status answers share one shape, {"message": text}, so a client reads the same field
// whatever the status.
Answer message(int status, const std::string& text) { return devservice::json(status, dumpJson({{"message", text}})); }
Answer answer(int status, const Json& body) { return devservice::json(status, dumpJson(body)); }

// When the prefix is longer than s, compare clamps the count to s's length and the strings differ,
// so the result is false and nothing throws.
bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The lambda takes unsigned char, so bytes from 0x80 up are not counted as control bytes and UTF-8
// names pass. Anything below 0x20 or equal to 0x7f is rejected, including newline and tab.
bool hasControlBytes(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Returns the raw 32-byte digest, not hex, so both values that authorized() compares always have
// the same length.
std::string sha256(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// Splits the query on '&' and accepts only the exact pairs name=1 or name=true. For "all",
// "x=2&all=true" gives true, while "all", "all=yes" or "all=%31" give false.
bool queryFlag(const std::string& query, const std::string& name) {
  std::istringstream in(query);
  std::string pair;
  while (std::getline(in, pair, '&')) {
    if (pair == name + "=1" || pair == name + "=true") return true;
  }
  return false;
}

// "/api/agent/sessions/<id><suffix>": the id, 0 when the segment is no valid id, or -1
// when the path has another shape.
int64_t sessionId(const std::string& path, const std::string& suffix) {
  std::string prefix = std::string(kSessionsPath) + "/";
  // The length check keeps the suffix comparison below from starting before the beginning of path.
  if (!startsWith(path, prefix) || path.size() < prefix.size() + suffix.size()) return -1;
  if (path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) return -1;
  // For "/api/agent/sessions/42/heartbeat" with suffix "/heartbeat", seg is "42". With suffix ""
  // the same path gives "42/heartbeat", which contains a '/' and yields -1.
  std::string seg = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  if (seg.empty() || seg.find('/') != std::string::npos) return -1;
  // Up to 18 digits always fit in int64, so stoll cannot overflow or throw. Longer segments, or
  // ones like "abc", give 0. "00" also becomes 0 through stoll, and handlers answer every 0 as an
  // unknown session.
  if (seg.size() > 18 || !std::all_of(seg.begin(), seg.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  return std::stoll(seg);
}

Answer notFound() { return message(404, "not found"); }
Answer noSession() { return message(404, "session not found"); }
Answer methodNotAllowed() { return message(405, "method not allowed"); }

}  // namespace

// A slug has 1 to 63 characters drawn from lowercase letters, digits and '-', starts with a letter
// and does not end with '-'. "web-1" passes; "1web", "web-" and "Web" fail.
bool isValidSlug(const std::string& slug) {
  if (slug.empty() || slug.size() > 63 || !(slug[0] >= 'a' && slug[0] <= 'z') || slug.back() == '-') return false;
  return std::all_of(slug.begin(), slug.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// All option checks run before Store::open, so invalid options fail before the database is
// touched.
quarvel::Result<std::shared_ptr<ControlService>> ControlService::open(ControlOptions opts) {
  auto fail = [](const std::string& reason) { return quarvel::Error::msg(reason); };
  if (opts.token.empty()) return fail("an authtoken is required");
  for (const auto& e : opts.endpoints) {
    if (!isValidSlug(e.slug)) return fail("invalid endpoint slug \"" + e.slug + "\"");
    if (e.localPort < 1 || e.localPort > 65535) return fail("invalid port for endpoint " + e.slug);
  }
  quarvel::Result<std::unique_ptr<Store>> opened = Store::open(opts.dbPath);
  if (!opened.ok()) return opened.error();
  std::unique_ptr<Store> store = std::move(opened).value();
  store->setAccount(opts.account);
  for (const auto& e : opts.endpoints) store->saveEndpoint(e);
  // The gateway's file may be new (a fresh gateway directory): every stored key goes back in.
  for (const auto& line : store->keyLines()) {
    quarvel::Result<SshPublicKey> key = parseAuthorizedKey(line);
    // One stored line that no longer parses stops the whole open, instead of starting with that
    // key missing from the gateway.
    if (!key.ok()) return key.error();
    if (quarvel::Error err = authorizeKey(opts.authorizedKeysPath, key.value()); !err.ok()) return err;
  }
  // The constructor is private, so the service only ever lives in a shared_ptr, which
  // shared_from_this() in installOn needs.
  return std::shared_ptr<ControlService>(new ControlService(std::move(opts), std::move(store)));
}

ControlService::ControlService(ControlOptions opts, std::unique_ptr<Store> store)
    : opts_(std::move(opts)), store_(std::move(store)) {
  // An empty picker is replaced here, so Store::openSession is always handed a callable.
  if (!opts_.pickRemotePort) opts_.pickRemotePort = freeLoopbackPort;
}

void ControlService::installOn(FakeApi& api) {
  // baseUrl_ is set before the fallback is installed because installer() reads it while answering
  // requests.
  baseUrl_ = api.baseUrl();
  // The lambda owns a shared_ptr to the service, so the service lives as long as the FakeApi keeps
  // the handler.
  api.fallback([self = shared_from_this()](const RecordedRequest& r) { return self->handle(r); });
}

Answer ControlService::handle(const RecordedRequest& r) {
  // Downloads and the install script need no token; any method other than GET on them gets 405.
  if (startsWith(r.path, kDownloadsPath)) return r.method == "GET" ? download(r) : methodNotAllowed();
  if (r.path == "/install.sh") return r.method == "GET" ? installer() : methodNotAllowed();
  // Paths outside /api/ get 404 without a token check.
  if (!startsWith(r.path, "/api/")) return notFound();
  if (!authorized(r)) return message(401, "invalid or missing authtoken");
  return route(r);
}

bool ControlService::authorized(const RecordedRequest& r) const {
  // Compared as digests so the time taken tells nothing about the token.
  std::string given = sha256(r.header("Authorization")), want = sha256("Bearer " + opts_.token);
  // The two digests have equal length, so CRYPTO_memcmp over want.size() stays inside given. A
  // missing header hashes the empty string and fails the same way as a wrong token.
  return CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

Answer ControlService::route(const RecordedRequest& r) {
  // only() answers 405 when the method differs, so a known path with the wrong method never falls
  // through to 404.
  auto only = [&r](const char* method, auto&& handler) { return r.method == method ? handler() : methodNotAllowed(); };
  const std::string& p = r.path;
  if (p == "/api/agent/me") return only("GET", [&] { return me(); });
  if (p == "/api/agent/keys") return only("POST", [&] { return registerKey(r); });
  if (p == "/api/agent/endpoints") return only("GET", [&] { return listEndpoints(r); });
  if (p == "/api/agent/endpoints/pin") return only("POST", [&] { return pinEndpoints(r); });
  if (p == kSessionsPath) return only("POST", [&] { return startSession(r); });
  // The heartbeat shape is tried first, because the bare shape rejects "<id>/heartbeat". An id of
  // 0 from a malformed segment still routes, and the handler answers it as session not found.
  if (int64_t id = sessionId(p, "/heartbeat"); id >= 0) return only("POST", [&] { return heartbeat(r, id); });
  if (int64_t id = sessionId(p, ""); id >= 0) return only("DELETE", [&] { return closeSession(id); });
  return notFound();
}

Answer ControlService::me() {
  Account a = store_->account();
  return answer(200, {{"username", a.username}, {"email", a.email}});
}

// Everything is validated before keysMu_ is taken, so the lock covers only the file append and the
// store write.
Answer ControlService::registerKey(const RecordedRequest& r) {
  std::string line, name;
  JsonBody body(r.body);
  body.text("public_key", line, true).text("name", name);
  if (!body.ok()) return message(400, body.error().text());
  // At most 255 bytes with no control bytes keeps the name on one line. An empty name becomes
  // "unnamed device" only after passing this check.
  if (name.size() > kMaxDeviceName || hasControlBytes(name)) return message(400, "name must be one short line of text");
  if (name.empty()) name = "unnamed device";
  quarvel::Result<SshPublicKey> key = parseAuthorizedKey(line);
  if (!key.ok()) return message(400, key.error().text());
  std::lock_guard<std::mutex> lock(keysMu_);
  // The gateway file is written before the store. If the append fails, nothing is stored and the
  // client gets 500.
  if (quarvel::Error err = authorizeKey(opts_.authorizedKeysPath, key.value()); !err.ok()) {
    return message(500, "could not authorise the key: " + err.text());
  }
  bool added = store_->saveKey(key.value().fingerprint(), key.value().line(), name);
  // 201 when the store added the key, 200 when it already had it. The fingerprint comes back
  // either way, so registering twice gives the same answer body.
  return answer(added ? 201 : 200, {{"fingerprint", key.value().fingerprint()}});
}

Answer ControlService::listEndpoints(const RecordedRequest& r) {
  // The caller's device is whatever X-Quarvel-Key says. Each endpoint is free, pinned to this
  // device, or pinned to another one, and without all=1 or all=true the last kind is left out.
  std::string device = r.header("X-Quarvel-Key");
  bool all = queryFlag(r.query, "all");
  Json list = Json::array();
  for (const auto& e : store_->endpoints()) {
    // The non-empty check stops a request without the header from counting free endpoints as
    // pinned here.
    bool pinnedHere = !e.pinnedKey.empty() && e.pinnedKey == device;
    // Suppose an endpoint is pinned to device B and device A asks for the list. The endpoint gets
    // pinned false and pinned_to B's name, and it is listed only when all is set. For free
    // endpoints, and for endpoints pinned to the caller, pinned_to is empty.
    std::string pinnedTo = e.pinnedKey.empty() || pinnedHere ? "" : e.pinnedName;
    if (!all && !pinnedTo.empty()) continue;
    list.push_back({{"slug", e.endpoint.slug},
                    {"local_host", e.endpoint.localHost},
                    {"local_port", e.endpoint.localPort},
                    {"pinned", pinnedHere},
                    {"pinned_to", pinnedTo}});
  }
  return answer(200, {{"endpoints", list}});
}

Answer ControlService::pinEndpoints(const RecordedRequest& r) {
  std::vector<std::string> slugs;
  JsonBody body(r.body);
  body.texts("endpoints", slugs, true);
  if (!body.ok()) return message(400, body.error().text());
  std::string device = r.header("X-Quarvel-Key");
  // Pinning needs a device key that the store knows. Both checks answer before the store is
  // changed.
  if (device.empty()) return message(400, "X-Quarvel-Key is required to pin endpoints");
  if (!store_->keyName(device)) return message(404, "agent key is not registered");
  PinOutcome out = store_->pin(device, slugs);
  if (!out.unknownSlug.empty()) return message(404, "unknown endpoint \"" + out.unknownSlug + "\"");
  Json pinned = Json::array();
  // Each requested slug lands in exactly one of pinned or skipped. pinned keeps the request's
  // order, including duplicates.
  for (const auto& s : slugs) {
    if (std::find(out.skipped.begin(), out.skipped.end(), s) == out.skipped.end()) pinned.push_back(s);
  }
  return answer(200, {{"pinned", pinned}, {"skipped", out.skipped}});
}

Answer ControlService::startSession(const RecordedRequest& r) {
  SessionRecord s;
  std::string protocol;
  int64_t localPort = 0;
  JsonBody body(r.body);
  body.text("protocol", protocol, true).integer("local_port", localPort, 1, 65535, true).text("local_host", s.localHost);
  body.text("endpoint", s.endpoint).text("host_header", s.hostHeader);
  body.text("agent_os", s.agentOs).text("agent_version", s.agentVersion);
  if (!body.ok()) return message(400, body.error().text());
  // Body parsing runs first, so a missing or mistyped field is reported before a wrong protocol.
  if (protocol != "http") return message(400, "protocol must be \"http\"");
  // An empty endpoint means an unnamed session. A named one must already be reserved, or the
  // answer is 404 before any port is taken.
  if (!s.endpoint.empty() && !store_->hasEndpoint(s.endpoint)) {
    return message(404, "unknown endpoint \"" + s.endpoint + "\"");
  }
  s.localPort = int(localPort);
  // A request without the header leaves agentKey empty and still opens a session.
  s.agentKey = r.header("X-Quarvel-Key");
  switch (store_->openSession(s, opts_.pickRemotePort)) {
    case SessionOpening::opened: break;
    case SessionOpening::noFreePort: return message(503, "no free remote port");
    case SessionOpening::notStored: return message(500, "could not store the session");
  }
  // The answer reads s.id and s.remotePort, which are only used after openSession reported opened.
  Json out = {{"session_id", s.id},
              {"endpoint", {{"url", publicUrl(s)}}},
              {"remote_port", s.remotePort},
              {"heartbeat_interval", opts_.heartbeatInterval}};
  if (!opts_.latestVersion.empty()) out["latest_version"] = opts_.latestVersion;
  return answer(201, out);
}

Answer ControlService::heartbeat(const RecordedRequest& r, int64_t id) {
  Usage u;
  constexpr int64_t kMax = INT64_MAX;
  JsonBody body(r.body, true);
  // Each counter must be non-negative; kMax only bounds it to the int64 range.
  body.integer("bytes_in", u.bytesIn, 0, kMax).integer("bytes_out", u.bytesOut, 0, kMax);
  body.integer("requests", u.requests, 0, kMax);
  if (!body.ok()) return message(400, body.error().text());
  // A malformed id (0) and any id the store does not accept both answer 404 session not found.
  if (id == 0 || !store_->addUsage(id, u)) return noSession();
  Json out = Json::object();
  // Sending latest_version on every heartbeat lets a running agent learn of a new release without
  // starting a new session.
  if (!opts_.latestVersion.empty()) out["latest_version"] = opts_.latestVersion;
  return answer(200, out);
}

Answer ControlService::closeSession(int64_t id) {
  if (id == 0 || !store_->closeSession(id)) return noSession();
  return answer(200, Json::object());
}

Answer ControlService::download(const RecordedRequest& r) {
  // The file name is everything after "/downloads/agent/". Any name for which readReleaseFile
  // returns no data answers 404.
  auto data = readReleaseFile(opts_.releaseDir, r.path.substr(std::string(kDownloadsPath).size()));
  if (!data) return message(404, "no such release file");
  // json() supplies the status and body, then the content type is replaced so binaries are not
  // labelled as JSON.
  Answer a = devservice::json(200, std::move(*data));
  a.contentType = "application/octet-stream";
  return a;
}

Answer ControlService::installer() {
  auto script = installScript(baseUrl_);
  if (!script) return notFound();
  Answer a = devservice::json(200, std::move(*script));
  a.contentType = "text/x-shellscript";
  return a;
}

std::string ControlService::publicUrl(const SessionRecord& s) const {
  if (opts_.frontPort == 0) return "http://127.0.0.1:" + std::to_string(s.remotePort);
  std::string label = s.endpoint.empty() ? std::to_string(s.id) : s.endpoint;
  return "http://" + label + ".localhost:" + std::to_string(opts_.frontPort);
}

}  // namespace devservice
