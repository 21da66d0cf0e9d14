#include "link/global_requests.h"

#include <libssh/server.h>

#include <utility>

namespace quarvel {

namespace {
constexpr const char* kListenHost = "127.0.0.1";
}

Error sessionError(ssh_session s, const std::string& what) {
  const char* text = ssh_get_error(s);
  if (text && *text) return Error::msg(what + ": " + text);
  return Error::msg(what + " failed");
}

void GlobalRequests::add(Kind kind, int port, Done done) {
  if (closed_) {
    done(why_);
    return;
  }
  q_.push_back({kind, port, std::move(done)});
  advance();
}

// One call into libssh for r: the first sends it, later ones collect the reply.
int GlobalRequests::step(Request& r) {
  bool first = !r.sent;
  r.sent = true;
  switch (r.kind) {
    case Kind::Listen:
      return ssh_channel_listen_forward(session_, kListenHost, r.port, nullptr);
    case Kind::Cancel:
      return ssh_channel_cancel_forward(session_, kListenHost, r.port);
    case Kind::Keepalive:
      // ssh_send_keepalive sends with want-reply but drops the outcome. While its reply is
      // pending, any global-request call only waits for that reply and returns it without
      // sending anything; cancel is the one that reads no payload from it.
      if (first) {
        ssh_send_keepalive(session_);
        return SSH_AGAIN;
      }
      return ssh_channel_cancel_forward(session_, "", 0);
  }
  return SSH_ERROR;
}

void GlobalRequests::advance() {
  while (!q_.empty()) {
    Request& r = q_.front();
    int rc = step(r);
    if (rc == SSH_AGAIN) return;
    Error err;
    if (rc != SSH_OK) {
      if (!ssh_is_connected(session_)) {
        err = sessionError(session_, "ssh connection lost");
      } else if (r.kind == Kind::Keepalive) {
        err = Error();  // a refused keep-alive still proves the link
      } else {
        err = sessionError(session_, r.kind == Kind::Listen ? "remote listen" : "cancel forward");
      }
    }
    Done done = std::move(r.done);
    q_.pop_front();
    done(err);
  }
}

void GlobalRequests::failAll(const Error& why) {
  closed_ = true;
  why_ = why;
  auto pending = std::exchange(q_, {});
  for (auto& r : pending) r.done(why);
}

}  // namespace quarvel
