#pragma once
// SSH global requests (remote listen, cancel, keep-alive) on one session, strictly one at a
// time: libssh keeps a single reply slot per session, so the next request is sent only after
// the previous reply has been taken. Runs on the I/O thread only.
#include <libssh/libssh.h>

#include <deque>
#include <functional>
#include <string>

#include "state/error.h"

namespace quarvel {

class GlobalRequests {
 public:
  enum class Kind { Listen, Cancel, Keepalive };
  // Called once with the outcome: none, a refusal by the gateway, or a broken link.
  using Done = std::function<void(Error)>;

  explicit GlobalRequests(ssh_session s) : session_(s) {}

  void add(Kind kind, int port, Done done);
  // Moves the head request on after libssh has read from the socket.
  void advance();
  // The connection ended: fails everything still queued and every later request.
  void failAll(const Error& why);

 private:
  struct Request {
    Kind kind;
    int port;
    Done done;
    bool sent = false;
  };
  int step(Request& r);

  ssh_session session_;
  std::deque<Request> q_;
  bool closed_ = false;
  Error why_;
};

// Text of a refused or failed request: libssh's error, or a fallback.
Error sessionError(ssh_session s, const std::string& what);

}  // namespace quarvel
