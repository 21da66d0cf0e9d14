#pragma once
// The public side of the development service: an HTTP front on 127.0.0.1 that routes each
// connection by its first request's Host header, "<label>.localhost[:port]", to the remote
// port of that tunnel's session, and then relays bytes both ways unchanged. One thread runs
// every connection in a poll loop.
#include <functional>
#include <list>
#include <string>
#include <thread>

#include "state/error.h"

namespace devservice {

class PublicFront {
 public:
  // Remote port for a label (a session id or an endpoint slug); 0 when there is none.
  using Route = std::function<int(const std::string& label)>;

  explicit PublicFront(Route route);
  ~PublicFront();
  PublicFront(const PublicFront&) = delete;
  PublicFront& operator=(const PublicFront&) = delete;

  // Listens on 127.0.0.1:port (0: ephemeral). Connections wait in the backlog until run(), so
  // port() can be handed out first.
  quarvel::Error listen(int port);
  void run();
  void stop();
  int port() const { return port_; }

 private:
  struct Conn;
  void loop();
  void accept();
  void pump(Conn& c, short clientEvents, short upstreamEvents);
  void readHead(Conn& c);
  void connectUpstream(Conn& c);

  Route route_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::list<Conn> conns_;
  std::thread thread_;
};

// The label of a Host header value "<label>.localhost[:port]", lower-cased; empty when the
// host has another form.
std::string hostLabel(const std::string& host);

}  // namespace devservice
