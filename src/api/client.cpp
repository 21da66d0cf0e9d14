/*
 * Sends control-API requests through libcurl and reads their JSON answers leniently. Each call to
 * api creates its own easy handle but attaches it to one process-wide share handle, so DNS answers
 * and open connections carry over between calls and threads; the share's lock callbacks serialize
 * access through a small array of mutexes. The answer body is collected up to kMaxAnswerBytes and
 * parsed only when the caller asks for it, and the json helpers read fields with a
 * case-insensitive fallback and zero values for absent or mistyped fields.
 */
#include "api/client.h"

#include <curl/curl.h>

#include <mutex>

#include "api/cloexec_socket.h"

namespace quarvel {
namespace {

// The one client shared by every control-API call: a curl share handle keeps connections
// and DNS answers across requests and threads.
class SharedClient {
 public:
  static SharedClient& get() {
    static SharedClient* c = new SharedClient();  // never destroyed: threads may outlive main
    return *c;
  }
  CURLSH* share() { return share_; }

 private:
  SharedClient() {
    // Runs once inside the initialization of the function-local static, which C++ makes
    // thread-safe, so curl_global_init is never called concurrently from here.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    // Each kind of shared data maps to one of the 8 mutexes by its number modulo 8.
    static_cast<SharedClient*>(self)->mu_[data % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedClient*>(self)->mu_[data % kLocks].unlock();
  }
  static constexpr int kLocks = 8;
  std::mutex mu_[kLocks];
  CURLSH* share_ = nullptr;
};

size_t collect(char* ptr, size_t size, size_t n, void* userdata) {
  auto* sink = static_cast<std::string*>(userdata);
  size_t len = size * n;
  // Example: with 1,048,000 bytes already kept, a 1,000-byte chunk has room for 576; those are
  // appended, and returning 0 makes curl abort the transfer.
  size_t room = kMaxAnswerBytes - sink->size();
  if (len > room) {
    sink->append(ptr, room);
    return 0;  // stop reading: the rest stays unread
  }
  sink->append(ptr, len);
  return len;
}

// "Post", "Get", ... as the transport error names the method.
std::string methodWord(std::string_view m) {
  std::string w(m);
  // Keeps the first letter and lowers the rest, so "POST" becomes "Post".
  for (size_t i = 1; i < w.size(); ++i) w[i] = char(std::tolower(static_cast<unsigned char>(w[i])));
  return w;
}

}  // namespace

Result<int> api(const ApiTarget& target, std::string_view method, const std::string& path,
                const nlohmann::json* body, nlohmann::json* answer) {
  std::string payload;
  if (body) {
    try {
      // dump throws for strings that are not valid UTF-8; that becomes an error before any request
      // is made.
      payload = body->dump();
    } catch (const nlohmann::json::exception& e) {
      return Error::msg(std::string("json: ") + e.what());
    }
  }
  std::string url = target.base + path;
  CURLSH* share = SharedClient::get().share();
  CURL* curl = curl_easy_init();
  if (!curl) return Error::msg("cannot create HTTP request");

  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Authorization: Bearer " + target.token).c_str());
  headers = curl_slist_append(headers, "Accept: application/json");
  if (!target.fingerprint.empty()) headers = curl_slist_append(headers, ("X-Quarvel-Key: " + target.fingerprint).c_str());
  if (body) headers = curl_slist_append(headers, "Content-Type: application/json");
  // An empty "Expect:" header removes curl's Expect: 100-continue, so a body goes out without
  // waiting for an interim reply.
  headers = curl_slist_append(headers, "Expect:");

  std::string sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string m(method);
  curl_easy_setopt(curl, CURLOPT_SHARE, share);
  openSocketsCloseOnExec(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, m.c_str());
  if (body) {
    // POSTFIELDS does not copy the data, so payload must stay alive until curl_easy_perform
    // returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(payload.size()));
  } else if (m == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
    // curl adds a form Content-Type to POSTs; a request without a body carries none.
    headers = curl_slist_append(headers, "Content-Type:");
  }
  if (m == "GET") curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kApiTimeoutMs);
  // NOSIGNAL keeps curl from using signals for timeouts, which is required when requests run on
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, (std::string("quarvel/") + QUARVEL_VERSION).c_str());

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  // A status of 0 means no answer head arrived; when curl still reported success, the cause is
  // named "no answer".
  if (status == 0) {
    std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_OK) cause = "no answer";
    return Error::msg(methodWord(method) + " \"" + url + "\": " + cause);
  }
  // A read error after the answer head is ignored; what was read is used. A body cut at the
  // limit is no valid JSON and leaves the answer as it was.
  if (answer) {
    nlohmann::json parsed = nlohmann::json::parse(sink, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) *answer = std::move(parsed);
  }
  return int(status);
}

std::string failureText(int status, const nlohmann::json& answer) {
  std::string m = jsonString(answer, "message");
  return m.empty() ? "HTTP " + std::to_string(status) : m;
}

const nlohmann::json* jsonField(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  // Falls back to a linear scan comparing bytes without regard to ASCII case; the first match in
  // the object's iteration order wins.
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t j = 0; j < k.size() && same; ++j) {
      same = std::tolower(static_cast<unsigned char>(k[j])) == std::tolower(static_cast<unsigned char>(key[j]));
    }
    if (same) return &i.value();
  }
  return nullptr;
}

std::string jsonString(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = jsonField(obj, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

int64_t jsonInt(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = jsonField(obj, key);
  if (!v) return 0;
  // Floating-point numbers and non-numbers give 0 rather than being converted.
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) return int64_t(v->get<uint64_t>());
  return 0;
}

bool jsonBool(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = jsonField(obj, key);
  // Only a real JSON true counts; a string "true" or the number 1 gives false.
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace quarvel
