#pragma once
// An in-process stand-in for the hosted control API, served over real HTTP on 127.0.0.1.
// It records every request and answers from per-test scripts; requests without a script go
// to the fallback handler (the development service installs its own), else 404.
// Request bodies over kMaxRequestBody are refused with 413 and a JSON message.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace devservice {

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // without "?"; empty when none
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The first value of a header (name in any case); empty when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

struct Answer {
  int status = 200;
  std::string body;                          // sent as is
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};        // wait before answering
};

// Convenience: an answer with a JSON body text.
Answer json(int status, std::string body);

inline constexpr size_t kMaxRequestBody = 1 << 20;

class FakeApi {
 public:
  using Handler = std::function<Answer(const RecordedRequest&)>;

  FakeApi() : FakeApi(0) {}  // listening on 127.0.0.1 with an ephemeral port
  // Listening on host:port (0: ephemeral); listening() is false when binding failed.
  explicit FakeApi(int port, std::string host = "127.0.0.1");
  ~FakeApi();
  FakeApi(const FakeApi&) = delete;
  FakeApi& operator=(const FakeApi&) = delete;

  int port() const { return port_; }
  bool listening() const { return port_ > 0; }
  std::string baseUrl() const;  // "http://<host>:<port>"

  // Standing answer for method + path (no query); replaces an earlier one.
  void on(const std::string& method, const std::string& path, Answer a);
  // Standing handler for method + path.
  void on(const std::string& method, const std::string& path, Handler h);
  // One-shot answers, used in order before any standing answer.
  void once(const std::string& method, const std::string& path, Answer a);
  // Handler for every request that has no script.
  void fallback(Handler h);

  std::vector<RecordedRequest> requests() const;
  // Requests with this method and path, in arrival order.
  std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
  void clearRequests();
  // A long-running service turns the request log off so it does not grow without end.
  void setRecording(bool on);
  // Waits until at least n requests with method + path arrived; false on time-out.
  bool waitFor(const std::string& method, const std::string& path, size_t n,
               std::chrono::milliseconds timeout) const;

  void stop();

 private:
  Answer dispatch(const RecordedRequest& r);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string host_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> log_;
  bool recording_ = true;
  std::map<std::string, std::deque<Answer>> once_;
  std::map<std::string, Handler> standing_;
  Handler fallback_;
};

}  // namespace devservice
