#pragma once
// The agent binary with its inspector and event log, tunnelling to a local service through the
// development service: a real sshd as the gateway and its public front as the internet side.
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dev_service.h"
#include "support/process.h"

namespace inspecttest {

// A local HTTP/1.1 service that keeps every request exactly as it arrived (head and body) and
// answers each with the bytes the handler gives. Keep-alive; bodies framed by Content-Length.
class RawService {
 public:
  struct Request {
    std::string method, target, head, body;  // head: request line and fields, up to the blank line
  };
  using Handler = std::function<std::string(const Request&)>;

  // slowReader: a small receive buffer and a pause after each read, so that whoever sends to
  // it has to hold bytes back.
  explicit RawService(Handler handler, bool slowReader = false);
  ~RawService();
  RawService(const RawService&) = delete;
  RawService& operator=(const RawService&) = delete;

  int port() const { return port_; }
  std::vector<Request> received();

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  bool slowReader_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<Request> received_;
  std::vector<std::thread> conns_;
  std::thread acceptor_;
};

// A response with a Content-Length body.
std::string httpResponse(int status, const std::string& body, const std::string& fields = "");

// A keep-alive client connection to 127.0.0.1:port.
class Client {
 public:
  explicit Client(int port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Sends the bytes and reads one response (Content-Length or chunked); empty on failure.
  std::string roundTrip(const std::string& request);

 private:
  int fd_ = -1;
  std::string buffered_;
};

struct AgentOptions {
  explicit AgentOptions(std::string inspect = "port", std::string log = "events", std::string token = "",
                        std::vector<std::string> args = {})
      : inspect(std::move(inspect)), log(std::move(log)), token(std::move(token)), args(std::move(args)) {}

  std::string inspect;  // QUARVEL_INSPECT; "" for off, "port" for a free loopback port
  std::string log;      // QUARVEL_LOG; "" for off, "events" for logPath()
  std::string token;    // QUARVEL_AUTHTOKEN; empty: the development service's; "none": unset
  std::vector<std::string> args;  // empty: "http <the local service's port>"
};

class AgentRun {
 public:
  explicit AgentRun(RawService::Handler handler);
  ~AgentRun();

  // Starts the agent; false when its tunnel did not relay within the time limit.
  bool start(const AgentOptions& opts = AgentOptions());
  std::unique_ptr<testsupport::Child> spawn(const AgentOptions& opts);
  // Stops the agent with SIGTERM; its exit status.
  int stop();

  // One request through the public front on a fresh connection; the raw response.
  std::string viaFront(const std::string& request);
  // The request head fields that route it to the tunnel.
  std::string frontHost() const;

  std::string inspectorUrl() const { return "http://127.0.0.1:" + std::to_string(inspectPort); }
  std::string logPath() const { return dir.file("events.ndjson"); }
  std::vector<nlohmann::json> logLines() const;

  testsupport::TempDir dir;
  std::unique_ptr<devservice::DevService> service;
  RawService local;
  std::unique_ptr<testsupport::Child> agent;
  int inspectPort = 0;
};

// One JSON value per line; a line that does not parse comes back as a discarded value.
std::vector<nlohmann::json> parseLines(const std::string& text);

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit);

}  // namespace inspecttest
