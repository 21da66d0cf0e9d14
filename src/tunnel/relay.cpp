#include "tunnel/relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "link/io_loop.h"
#include "state/metrics.h"
#include "state/tunnel.h"

namespace quarvel {

namespace {

constexpr auto kLocalDialLimit = std::chrono::seconds(5);
// While the connection renews its keys the channel takes nothing, whatever its window says,
// and no message tells when it is done: the bytes left over are tried again this often.
constexpr auto kRetryWrite = std::chrono::milliseconds(10);

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

}  // namespace

void forward(IoLoop& loop, Metrics& metrics, std::shared_ptr<Tunnel> tunnel, ssh_channel ch,
             std::unique_ptr<ConnectionTap> tap) {
  loop.adopt(std::make_unique<Relay>(loop, metrics, std::move(tunnel), ch, std::move(tap)));
}

Relay::Relay(IoLoop& loop, Metrics& metrics, std::shared_ptr<Tunnel> tunnel, ssh_channel ch,
             std::unique_ptr<ConnectionTap> tap)
    : loop_(loop), metrics_(metrics), tunnel_(std::move(tunnel)), ch_(ch), tap_(std::move(tap)) {
  // name never changes after the tunnel was made, so no lock: the I/O thread must never wait
  // for mu, which another thread may hold while it waits for this thread.
  respSniffer_ = std::make_unique<ResponseSniffer>(metrics_, pending_, tunnel_->name);
  ssh_callbacks_init(&cb_);
  cb_.userdata = this;
  cb_.channel_data_function = &Relay::onData;
  cb_.channel_eof_function = &Relay::onEof;
  cb_.channel_close_function = &Relay::onClose;
  ssh_set_channel_callbacks(ch_, &cb_);
}

Relay::~Relay() { closeBoth(); }

void Relay::start() {
  dialDeadline_ = std::chrono::steady_clock::now() + kLocalDialLimit;
  Addresses numeric;
  if (resolveNumeric(tunnel_->localHost, tunnel_->localPort, numeric)) {
    resolved(std::move(numeric));
    return;
  }
  loop_.runBlocking([this, alive = std::weak_ptr<bool>(alive_), host = tunnel_->localHost,
                     port = tunnel_->localPort]() -> CommandQueue::Command {
    Result<Addresses> found = resolveHost(host, port);
    return [this, alive, found = std::move(found)]() mutable {
      if (alive.expired()) return;
      resolved(std::move(found));
      loop_.touch(*this);
    };
  });
}

void Relay::resolved(Result<Addresses> r) {
  if (closeWanted_ || finished_ || dial_ || dialled_) return;
  if (!r.ok() || r.value().empty()) {
    closeWanted_ = true;
    return;
  }
  dial_ = std::make_unique<LocalDial>(std::move(r).value(), dialDeadline_);
  fd_ = dial_->fd();
  dialStep();
}

void Relay::advanceDial(SteadyTime now) {
  // A failed attempt closes its socket and the next may get the same number.
  loop_.unwatch(watch_);
  dial_->advance(now);
  dialStep();
}

void Relay::dialStep() {
  switch (dial_->state()) {
    case LocalDial::State::Connecting:
      fd_ = dial_->fd();
      break;
    case LocalDial::State::Connected:
      connected();
      break;
    case LocalDial::State::Failed:
      dial_.reset();
      fd_ = -1;
      closeWanted_ = true;
      break;
  }
}

void Relay::connected() {
  fd_ = dial_->release();
  dial_.reset();
  dialled_ = true;
  tunnel_->requests.fetch_add(1);
  start_ = TimePoint::now();
  metrics_.connOpened();
}

short Relay::events() const {
  if (closeWanted_ || finished_ || fd_ < 0) return 0;
  if (dial_) return POLLOUT;
  short ev = 0;
  // Known readable: the bytes wait for a send turn, and epoll would only say so again.
  if (!localEof_ && !localReadable_ && downOff_ >= down_.size()) ev |= POLLIN;
  if (upOff_ < up_.size()) ev |= POLLOUT;
  return ev;
}

SteadyTime Relay::deadline() const {
  if (finished_) return SteadyTime::max();
  if (dialled_) return std::min(downOff_ < down_.size() ? retryAt_ : SteadyTime::max(), window_.nextLook());
  if (dial_) return dial_->attemptDeadline();
  return dialDeadline_;
}

void Relay::onReady(short revents) {
  short want = events();
  if (want == 0) return;
  if (dial_) {
    advanceDial(std::chrono::steady_clock::now());
    return;
  }
  // epoll reports a hang-up or an error whatever was asked for; it is news for each direction
  // that wants I/O, where the send or recv tells what it means. Nothing else is acted upon:
  // a read while local bytes still wait for the window would overtake or overwrite them.
  short ready = (revents & (POLLHUP | POLLERR)) ? short(POLLIN | POLLOUT) : revents;
  ready &= want;
  if (ready & POLLOUT) flushUp();
  if (ready & POLLIN) {
    localReadable_ = true;
    if (ssh_channel_window_size(ch_) == 0) noticeBareEnd();
  }
}

// Readable may mean nothing but the end. With the channel's window open a turn's read tells;
// with it shut no turn comes, so a look now ends the connection all the same.
void Relay::noticeBareEnd() {
  char c;
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && !wouldBlock(errno))) {
    localEof_ = true;
    localReadable_ = false;
  }
}

bool Relay::wantsTurn() const {
  return dialled_ && !closeWanted_ && !finished_ && !localEof_ && localReadable_ &&
         downOff_ >= down_.size() && ssh_channel_window_size(ch_) > 0;
}

size_t Relay::sendTurn(size_t limit) {
  if (!wantsTurn()) return 0;
  size_t want = std::min({limit, size_t(ssh_channel_window_size(ch_)), loop_.scratchSize()});
  ssize_t n = ::recv(fd_, loop_.scratch(), want, MSG_DONTWAIT);
  if (n > 0) {
    // A short read emptied the socket: epoll tells when more comes.
    if (size_t(n) < want) localReadable_ = false;
    respSniffer_->feed(loop_.scratch(), size_t(n));
    if (tap_) tapped(false, loop_.scratch(), size_t(n));
    return writeDown(loop_.scratch(), size_t(n));
  }
  localReadable_ = false;
  if (n == 0 || !wouldBlock(errno)) localEof_ = true;
  return 0;
}

void Relay::afterIo(SteadyTime now) {
  if (!finished_ && !closeWanted_ && !dialled_) {
    if (dial_ && now >= dial_->attemptDeadline()) {
      advanceDial(now);
    } else if (!dial_ && now >= dialDeadline_) {
      closeWanted_ = true;
    }
  }
  if (dialled_ && !closeWanted_) {
    if (held_ && upOff_ >= up_.size()) drainChannel();
    if (downOff_ < down_.size()) flushDown();
    // The client has finished sending: pass the half-close on once its bytes are out, and keep
    // relaying the answer.
    if (chanEof_ && !held_ && upOff_ >= up_.size() && !upShut_) {
      ::shutdown(fd_, SHUT_WR);
      upShut_ = true;
    }
    if (localEof_ && downOff_ >= down_.size()) closeWanted_ = true;
    if (!closeWanted_) {
      grantWindow(now);
      askTurn();
    }
  }
  if (closeWanted_) closeBoth();
}

// Local bytes wait: a turn when the channel can take some, else a look whenever the gateway's
// messages were read, one of which may open the window. Bytes left over from a turn go first,
// without a turn: they were counted in one already.
void Relay::askTurn() {
  bool leftOver = downOff_ < down_.size();
  bool waiting = leftOver || (localReadable_ && !localEof_);
  bool windowOpen = waiting && ssh_channel_window_size(ch_) > 0;
  loop_.watchWindow(*this, waiting && !windowOpen);
  if (windowOpen && !leftOver) loop_.wantTurn(*this);
}

// A read that asks libssh for more than it holds plus the window makes it grant that much
// (ssh_channel_read_timeout). Only while libssh holds nothing: it copies what it holds into the
// buffer given, up to the size asked, which is larger than the buffer. The bytes that arrive
// during the call are taken whole by onData.
void Relay::grantWindow(SteadyTime now) {
  window_.look(now, loop_.pathRtt(now), loop_.windowBudget());
  if (held_ || upOff_ < up_.size() || chanEof_ || upShut_) return;
  size_t size = window_.due();
  if (size == 0) return;
  int held = ssh_channel_poll(ch_, 0);
  if (held == SSH_ERROR) closeWanted_ = true;
  if (held != 0 || held_ || upOff_ < up_.size()) {
    // Held bytes go out first (drainChannel); the next step grants again.
    if (held > 0) held_ = true;
    loop_.touch(*this);
    return;
  }
  window_.granted();
  granting_ = true;
  int n = ssh_channel_read_timeout(ch_, loop_.scratch(), uint32_t(size), 0, 0);
  granting_ = false;
  if (n > 0) deliverUp(loop_.scratch(), size_t(n));
  if (n == SSH_ERROR) closeWanted_ = true;
}

int Relay::onData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* self) {
  auto* r = static_cast<Relay*>(self);
  r->loop_.touch(*r);
  if (r->finished_ || r->closeWanted_ || r->upShut_) return int(len);
  const char* bytes = static_cast<const char*>(data);
  // During a grant every byte is taken here: the grant's read asks for more than the scratch
  // buffer holds and must find nothing left in libssh to copy into it.
  // Bytes already waiting go first: leave these with libssh, which grants no more window for
  // them, until the local side has caught up.
  if (!r->granting_ && (!r->dialled_ || r->held_ || r->upOff_ < r->up_.size())) {
    r->held_ = true;
    return 0;
  }
  r->deliverUp(bytes, len);
  return int(len);
}

void Relay::onEof(ssh_session, ssh_channel, void* self) {
  auto* r = static_cast<Relay*>(self);
  r->chanEof_ = true;
  r->loop_.touch(*r);
}

void Relay::onClose(ssh_session, ssh_channel, void* self) {
  auto* r = static_cast<Relay*>(self);
  r->closeWanted_ = true;
  r->loop_.touch(*r);
}

// Behind bytes that already wait (during a window grant onData takes everything), else
// straight into the local socket as far as it takes them.
void Relay::deliverUp(const char* data, size_t len) {
  if (upShut_) return;
  window_.taken(len);
  reqSniffer_.feed(data, len);
  if (tap_) tapped(true, data, len);
  if (upOff_ < up_.size()) {
    up_.append(data, len);
    return;
  }
  ssize_t n = ::send(fd_, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    if (!wouldBlock(errno)) {
      upFailed();
      return;
    }
    n = 0;
  }
  bytesIn_ += n;
  if (size_t(n) < len) {
    up_.assign(data + n, len - n);
    upOff_ = 0;
  }
}

void Relay::flushUp() {
  while (upOff_ < up_.size()) {
    ssize_t n = ::send(fd_, up_.data() + upOff_, up_.size() - upOff_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (!wouldBlock(errno)) upFailed();
      return;
    }
    bytesIn_ += n;
    upOff_ += size_t(n);
  }
  std::string().swap(up_);
  upOff_ = 0;
}

void Relay::upFailed() {
  // The local side takes nothing more (it was reset, as a rule); the client's bytes are dropped
  // from here on, while the local side's answer is relayed to its end like any other.
  upShut_ = true;
  std::string().swap(up_);
  upOff_ = 0;
}

void Relay::drainChannel() {
  while (held_ && upOff_ >= up_.size() && !closeWanted_) {
    int n = ssh_channel_read_nonblocking(ch_, loop_.scratch(), uint32_t(loop_.scratchSize()), 0);
    if (n > 0) {
      deliverUp(loop_.scratch(), size_t(n));
    } else {
      held_ = false;
      if (n == SSH_ERROR) closeWanted_ = true;
    }
  }
}

size_t Relay::writeDown(const char* data, size_t len) {
  int w = ssh_channel_write(ch_, data, uint32_t(len));
  if (w < 0) {
    closeWanted_ = true;
    return 0;
  }
  bytesOut_ += w;
  // The rest waits for the key renewal to end; the local socket is not read meanwhile.
  if (size_t(w) < len) {
    down_.assign(data + w, len - w);
    downOff_ = 0;
    retryAt_ = std::chrono::steady_clock::now() + kRetryWrite;
  }
  return size_t(w);
}

void Relay::flushDown() {
  if (ssh_channel_window_size(ch_) == 0) {
    retryAt_ = SteadyTime::max();  // the window watch tells when to try again
    return;
  }
  int w = ssh_channel_write(ch_, down_.data() + downOff_, uint32_t(down_.size() - downOff_));
  if (w < 0) {
    closeWanted_ = true;
    return;
  }
  bytesOut_ += w;
  downOff_ += size_t(w);
  if (downOff_ >= down_.size()) {
    std::string().swap(down_);
    downOff_ = 0;
  } else {
    retryAt_ = std::chrono::steady_clock::now() + kRetryWrite;
  }
}

void Relay::closeBoth() {
  if (finished_) return;
  finished_ = true;
  loop_.unwatch(watch_);
  ssh_remove_channel_callbacks(ch_, &cb_);
  if (ssh_channel_is_open(ch_)) ssh_channel_close(ch_);
  ssh_channel_free(ch_);
  ch_ = nullptr;
  dial_.reset();
  if (fd_ >= 0 && dialled_) ::close(fd_);
  fd_ = -1;
  loop_.watchWindow(*this, false);
  loop_.windowBudget().give(window_.extra());
  if (!dialled_) {
    tap_.reset();
    return;
  }
  reqSniffer_.finish();
  respSniffer_->finish();
  if (tap_) {
    tap_->finish();
    tap_.reset();
  }
  tunnel_->bytesIn.fetch_add(bytesIn_);
  tunnel_->bytesOut.fetch_add(bytesOut_);
  metrics_.connClosed(since(start_, TimePoint::now()));
}

void Relay::tapped(bool request, const char* data, size_t len) {
  if (request) {
    tap_->request(data, len);
  } else {
    tap_->response(data, len);
  }
  // The rest of the connection is no longer HTTP: it is only passed through.
  if (!tap_->active()) {
    tap_->finish();
    tap_.reset();
  }
}

}  // namespace quarvel
