#include "link/io_loop.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "link/send_queue.h"
#include "link/tcp_path.h"

namespace quarvel {

namespace {

// Local bytes read per wake-up and per connection.
constexpr size_t kScratch = 256 * 1024;
// libssh rounds per wake-up before local sockets get their turn again.
constexpr int kMaxSshRounds = 256;
// Ready descriptors taken per wake-up; more wait for the next one.
constexpr size_t kMaxReady = 256;
// Bytes one relay sends per turn before the next relay with bytes waiting goes: 6.5 ms of a
// 20 Mbit/s uplink.
constexpr size_t kQuantum = 16 * 1024;
// How often senders held back by the in-flight limit look again: acknowledgements make room
// without any readiness event. The wait doubles while no room comes (a dead path holds them
// back until the connection is given up), up to a quarter of the round trip.
constexpr auto kAckPoll = std::chrono::microseconds(2000);
// Channel windows beyond the first, all relays together.
constexpr size_t kWindowBudget = 32u << 20;
// How old the round trip handed to relays may be.
constexpr auto kPathRttAge = std::chrono::milliseconds(50);
// Passes over the touched relays per round: one relay's I/O can touch another (libssh runs
// any channel's callbacks inside any call), and those are settled in the same round.
constexpr int kMaxSettlePasses = 8;

// How often a probe waiting behind our own bytes looks whether they are through; and how
// much may still be ahead of it then (its own bytes and those written right after it).
constexpr std::chrono::milliseconds kProbeLook{200};
constexpr uint64_t kProbeSlack = 16 * 1024;

Error closedError() { return Error::msg("ssh connection closed"); }

bool sameSocket(int a, int b) {
  struct stat sa {}, sb {};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && S_ISSOCK(sa.st_mode) && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

Error noAnswer(std::chrono::milliseconds limit) {
  return Error::msg("no answer from the gateway within " + std::to_string(limit.count() / 1000) + " s");
}

}  // namespace

std::shared_ptr<IoLoop> IoLoop::start(ssh_session session, int fd, bool direct) {
  std::shared_ptr<IoLoop> loop(new IoLoop(session, fd, direct));
  loop->thread_ = std::thread([raw = loop.get()] { raw->run(); });
  return loop;
}

IoLoop::IoLoop(ssh_session session, int fd, bool direct)
    : session_(session),
      sshFd_(fcntl(fd, F_DUPFD_CLOEXEC, 0)),
      libFd_(fd),
      globals_(session),
      ready_(kMaxReady),
      windowBudget_(kWindowBudget),
      scratch_(kScratch),
      direct_(direct) {
  ssh_set_blocking(session_, 0);
  haveEnds_ = tcpEndsOf(sshFd_, ends_);
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(sshFd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) roundTrip_ = std::chrono::microseconds(info.tcpi_rtt);
  endedFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // libssh puts the socket back to blocking after connecting; a full socket must never stall
  // the loop.
  fcntl(sshFd_, F_SETFL, fcntl(sshFd_, F_GETFL) | O_NONBLOCK);
  fcntl(libFd_, F_SETFD, FD_CLOEXEC);
  room_ = std::make_unique<SendRoom>(sshFd_);
  // The send room counts what went into the socket since its last read: framing, window
  // updates and key exchange included. The packets libssh sends on tell what it holds back.
  ssh_set_counters(session_, &socketCount_, &packetCount_);
  ssh_set_message_callback(session_, &IoLoop::onMessage, this);
  poller_.sync(wakeWatch_, queue_.wakeFd(), EPOLLIN, &wakeWatch_);
  event_ = ssh_event_new();
  ssh_event_add_session(event_, session_);
}

IoLoop::~IoLoop() {
  close();
  if (thread_.joinable()) thread_.join();
  if (endedFd_ >= 0) ::close(endedFd_);
}

void IoLoop::close() {
  queue_.post([this] { closing_ = true; });
}

void IoLoop::abandon() {
  queue_.post([this] { closing_ = abandoned_ = true; });
}

std::optional<TcpEnds> IoLoop::deadEnds() {
  MutexLock lock(endMu_);
  return deadEnds_;
}

bool IoLoop::localAddressGone() const { return haveEnds_ && !isLocalAddress(ends_.local); }

bool IoLoop::waitEnded(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(endMu_);
  while (!ended_) {
    if (!endCv_.waitUntil(endMu_, deadline)) return ended_;
  }
  return true;
}

bool IoLoop::ended() {
  MutexLock lock(endMu_);
  return ended_;
}

Error IoLoop::request(GlobalRequests::Kind kind, int port, std::function<void()> before,
                      std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<Error>>();
  auto answer = done->get_future();
  bool posted = queue_.post([this, kind, port, before = std::move(before), done] {
    if (before) before();
    globals_.add(kind, port, [done](Error e) { done->set_value(std::move(e)); });
  });
  if (!posted) return closedError();
  if (answer.wait_for(limit) != std::future_status::ready) return noAnswer(limit);
  return answer.get();
}

Error IoLoop::listen(int port, PortHandler handler, std::chrono::milliseconds limit) {
  // The port takes channels from the moment the request leaves: the gateway may forward the
  // first connection right behind its reply.
  auto h = std::make_shared<PortHandler>(std::move(handler));
  Error err = request(
      GlobalRequests::Kind::Listen, port, [this, port, h] { ports_[port] = *h; }, limit);
  if (!err.ok()) {
    queue_.post([this, port] { ports_.erase(port); });
  }
  return err;
}

Error IoLoop::cancel(int port, std::chrono::milliseconds limit) {
  return request(
      GlobalRequests::Kind::Cancel, port,
      [this, port] {
        auto it = ports_.find(port);
        if (it == ports_.end()) return;
        if (it->second.ended) it->second.ended();
        ports_.erase(it);
      },
      limit);
}

Error IoLoop::keepalive(std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<Error>>();
  auto answer = done->get_future();
  bool posted = queue_.post([this, limit, done] { probe(limit, [done](Error e) { done->set_value(std::move(e)); }); });
  if (!posted) return closedError();
  // The loop always settles it: an answer, the limit, or the connection's end.
  return answer.get();
}

void IoLoop::adopt(std::unique_ptr<ChannelRelay> r) { incoming_.push_back(std::move(r)); }

void IoLoop::touch(ChannelRelay& r) {
  if (r.touched_ || !r.started_) return;
  r.touched_ = true;
  touched_.push_back(&r);
}

void IoLoop::watchWindow(ChannelRelay& r, bool on) {
  if (on) {
    windowWatchers_.add(r);
  } else {
    windowWatchers_.remove(r);
  }
}

std::chrono::microseconds IoLoop::pathRtt(SteadyTime now) {
  // The send room reads the path for senders (reads less than 10 ms old serve while room
  // lasts); a read of its own only when that one is old.
  if (auto p = room_->lastPath(); p && p->at > pathRttAt_) {
    pathRttAt_ = p->at;
    if (p->srtt.count() > 0) pathRtt_ = p->srtt;
  }
  if (now - pathRttAt_ >= kPathRttAge) {
    pathRttAt_ = now;
    if (auto p = readPath(sshFd_); p && p->srtt.count() > 0) pathRtt_ = p->srtt;
  }
  return pathRtt_;
}

void IoLoop::runBlocking(std::function<CommandQueue::Command()> job) {
  jobs_.run([this, job = std::move(job)] { queue_.post(job()); });
}

int IoLoop::onMessage(ssh_session, ssh_message m, void* self) {
  auto* loop = static_cast<IoLoop*>(self);
  if (ssh_message_type(m) != SSH_REQUEST_CHANNEL_OPEN ||
      ssh_message_subtype(m) != SSH_CHANNEL_FORWARDED_TCPIP) {
    return 1;  // libssh's default answer: refused
  }
  auto it = loop->ports_.find(ssh_message_channel_request_open_destination_port(m));
  if (it == loop->ports_.end() || !it->second.accept) return 1;
  ChannelOrigin origin;
  if (const char* address = ssh_message_channel_request_open_originator(m)) origin.address = address;
  origin.port = ssh_message_channel_request_open_originator_port(m);
  ssh_channel ch = ssh_message_channel_request_open_reply_accept(m);
  if (ch) it->second.accept(ch, origin);
  return 0;
}

void IoLoop::run() {
  // Without a readiness set (no descriptors left) the connection ends and is redialled later.
  while (!closing_ && poller_.ok() && ssh_is_connected(session_)) iterate();
  teardown();
}

void IoLoop::iterate() {
  for (auto& r : incoming_) {
    ChannelRelay* raw = r.get();
    relays_.emplace(raw, std::move(r));
    raw->started_ = true;
    raw->start();
    touch(*raw);
  }
  incoming_.clear();
  if (!touched_.empty()) settleAndServe(std::chrono::steady_clock::now());

  uint32_t sshEvents = EPOLLIN;
  if ((ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) || waitForSocket_) sshEvents |= EPOLLOUT;
  poller_.sync(sshWatch_, sshFd_, sshEvents, &sshWatch_);
  auto wake = std::min(quietProbeAt(), nextProbeLook());
  if (!timers_.empty()) wake = std::min(wake, timers_.begin()->first);
  if (waitForAcks_) wake = std::min(wake, std::chrono::steady_clock::now() + ackPoll_);
  if (!touched_.empty()) wake = std::chrono::steady_clock::now();  // left from the last round
  int n = poller_.wait(ready_.data(), int(ready_.size()), timeoutMs(wake));

  bool woken = false, sshReady = false, heard = false, sshInput = false;
  for (int i = 0; i < n; ++i) {
    const epoll_event& e = ready_[size_t(i)];
    woken = woken || e.data.ptr == &wakeWatch_;
    if (e.data.ptr == &sshWatch_) {
      sshReady = true;
      heard = e.events & EPOLLIN;
      sshInput = e.events & (EPOLLIN | EPOLLHUP | EPOLLERR);
    }
  }
  // Bytes from the gateway answer the probes already out; not those the commands below send.
  if (heard) answerAll();
  if (woken) {
    for (auto& c : queue_.take()) c();
    if (closing_) return;
  }
  if (sshReady) pumpSsh();
  // Room to write alone brings no window update.
  if (sshInput) touchOpenedWindows();
  auto now = std::chrono::steady_clock::now();
  if (heard) heardFromGateway(now);
  globals_.advance();
  probeWhenQuiet(now);
  watchProbes(now);
  handleRelays(n, n - int(woken) - int(sshReady), now);
}

void IoLoop::heardFromGateway(SteadyTime now) {
  heardBefore_ = lastHeard_;
  lastHeard_ = now;
}

SteadyTime IoLoop::quietProbeAt() const {
  // Two readings close together are traffic; one after a long silence (a keep-alive's reply)
  // is not.
  bool afterTraffic = lastHeard_ - heardBefore_ < kQuietAfterTraffic;
  if (!afterTraffic || probedFor_ == lastHeard_ || quietProbing_) return SteadyTime::max();
  return lastHeard_ + kQuietAfterTraffic;
}

void IoLoop::probeWhenQuiet(SteadyTime now) {
  if (now < quietProbeAt()) return;
  probedFor_ = lastHeard_;
  quietProbing_ = true;
  probe(kProbeReplyLimit, [this](const Error& e) {
    quietProbing_ = false;
    if (!e.ok()) closing_ = abandoned_ = true;  // no answer: the path is dead
  });
}

void IoLoop::probe(std::chrono::milliseconds limit, GlobalRequests::Done done) {
  auto now = std::chrono::steady_clock::now();
  auto p = std::make_shared<Probe>(Probe{limit, std::move(done), std::nullopt, false, {}});
  // What the socket holds now is ahead of the request; what the library still holds is not
  // known, so then the count is taken once the library has handed everything to the socket.
  // An idle link, the usual case for the keep-alive, has nothing ahead: one look tells.
  bool libraryHolds = ssh_get_poll_flags(session_) & SSH_WRITE_PENDING;
  bool nothingAhead = !libraryHolds && sendQueueEmpty(sshFd_);
  if (!libraryHolds && !nothingAhead) {
    if (auto q = sendQueueOf(sshFd_)) p->ahead = q->acked + q->waiting;
  }
  probes_.push_back(p);
  globals_.add(GlobalRequests::Kind::Keepalive, 0, [this, p](Error e) { answer(p, std::move(e)); });
  if (!p->done) return;
  if (nothingAhead) {
    p->start(now);
  } else {
    startWhenThrough(*p, now);
  }
}

void IoLoop::startWhenThrough(Probe& p, SteadyTime now) {
  auto q = sendQueueOf(sshFd_);
  if (!q) {
    p.start(now);  // cannot tell
    return;
  }
  p.due = now + kProbeLook;
  if (!p.ahead && !(ssh_get_poll_flags(session_) & SSH_WRITE_PENDING)) p.ahead = q->acked + q->waiting;
  if (p.ahead && q->acked + kProbeSlack >= *p.ahead) p.start(now);
}

void IoLoop::watchProbes(SteadyTime now) {
  for (auto& p : std::vector(probes_)) {  // answering removes from probes_
    if (now < p->due) continue;
    if (!p->started) startWhenThrough(*p, now);
    if (p->started && now >= p->due) answer(p, noAnswer(p->limit));
  }
}

void IoLoop::answer(const std::shared_ptr<Probe>& p, Error e) {
  if (!p->done) return;  // answered already; the reply itself came later
  auto done = std::move(p->done);
  p->done = nullptr;
  std::erase(probes_, p);
  done(std::move(e));
}

void IoLoop::answerAll() {
  for (auto& p : std::vector(probes_)) answer(p, Error());
}

SteadyTime IoLoop::nextProbeLook() const {
  SteadyTime next = SteadyTime::max();
  for (auto& p : probes_) next = std::min(next, p->due);
  return next;
}

int IoLoop::timeoutMs(SteadyTime wake) {
  if (wake == SteadyTime::max()) return -1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - std::chrono::steady_clock::now()).count();
  return int(std::clamp<int64_t>(ms, 0, 60'000));
}

void IoLoop::pumpSsh() {
  // libssh reads at most 4 KiB per round: go on while the socket holds more, without the
  // empty poll() that would tell the same.
  for (int i = 0; i < kMaxSshRounds; ++i) {
    if (ssh_event_dopoll(event_, 0) != SSH_OK) break;
    int queued = 0;
    if (ioctl(sshFd_, FIONREAD, &queued) != 0 || queued <= 0) break;
  }
  // The gateway may hold small replies back for our delayed ACK: ask the kernel to ACK at once.
  int one = 1;
  setsockopt(sshFd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void IoLoop::handleRelays(int n, int relaysReady, SteadyTime now) {
  // libssh sends every channel write as its own segment; hold them while this round's
  // connections are served so the gateway gets them together.
  bool cork = relaysReady >= 2 || !ring_.empty();
  if (cork) setCork(true);
  // Relays are only erased in settleTouched(), so every pointer of this batch is still alive.
  for (int i = 0; i < n; ++i) {
    const epoll_event& e = ready_[size_t(i)];
    if (e.data.ptr != &wakeWatch_ && e.data.ptr != &sshWatch_) {
      auto* r = static_cast<ChannelRelay*>(e.data.ptr);
      r->onReady(short(e.events));
      touch(*r);
    }
  }
  touchExpired(now);
  settleAndServe(now);
  if (cork) setCork(false);
}

void IoLoop::settleAndServe(SteadyTime now) {
  // Relays ask for turns as they settle; those that had one settle again (a turn can end a
  // connection).
  settleTouched(now);
  serveTurns(now);
  settleTouched(now);
  resyncSettled();
  // Touched ones are settled in the next round, which comes at once.
  touchOpenedWindows();
}

void IoLoop::touchExpired(SteadyTime now) {
  for (auto it = timers_.begin(); it != timers_.end() && it->first <= now; ++it) touch(*it->second);
}

void IoLoop::touchOpenedWindows() {
  for (ChannelRelay* r : windowWatchers_) {
    if (r->windowOpen()) touch(*r);
  }
}

void IoLoop::serveTurns(SteadyTime now) {
  waitForSocket_ = waitForAcks_ = false;
  if (ring_.empty()) {
    sendersWaited_ = false;  // the last sender went away while it waited
    return;
  }
  // libssh's buffer goes into the socket first: it empties only as the socket takes bytes.
  bool libsshEmpty = ssh_blocking_flush(session_, 0) == SSH_OK;
  heldByLibrary_.update(0, packetCount_.out_bytes);
  // A key exchange libssh started keeps what it was handed in a queue of its own while the
  // socket stays writable: the senders wait for the gateway's answer, which wakes the loop,
  // with the acknowledgement poll as a fallback.
  SendRoom::Room room = heldByLibrary_.bytes() > 0 && libsshEmpty
                            ? SendRoom::Room{0, true}
                            : room_->measure(now, libsshEmpty, sendersWaited_, socketCount_.out_bytes);
  size_t moved = ring_.serve(room.bytes, kQuantum, [this](ChannelRelay& r) { touch(r); });
  // Out now rather than at the next wake-up: libssh writes only after a poll said it may.
  if (moved > 0) ssh_blocking_flush(session_, 0);
  heldByLibrary_.update(moved, packetCount_.out_bytes);
  sendersWaited_ = !ring_.empty();
  waitForAcks_ = sendersWaited_ && room.waitForAcks;
  if (!waitForAcks_) {
    ackPoll_ = kAckPoll / 2;  // doubled to kAckPoll at the first wait
  } else {
    ackPoll_ = std::clamp(2 * ackPoll_, kAckPoll, std::max(kAckPoll, pathRtt(now) / 4));
  }
  waitForSocket_ = sendersWaited_ && !room.waitForAcks;
}

void IoLoop::settleTouched(SteadyTime now) {
  std::vector<ChannelRelay*> done;
  for (int pass = 0; pass < kMaxSettlePasses && !touched_.empty(); ++pass) {
    std::vector<ChannelRelay*> batch;
    batch.swap(touched_);
    for (ChannelRelay* r : batch) {
      r->touched_ = false;
      r->afterIo(now);
      if (r->finished()) {
        done.push_back(r);
      } else {
        settled_.add(*r);
      }
    }
  }
  // Touches left over wait for the next round; a finished relay is never touched again.
  for (ChannelRelay* r : done) erase(r);
}

void IoLoop::resyncSettled() {
  for (ChannelRelay* r : settled_) resync(*r);
  settled_.clear();
}

void IoLoop::resync(ChannelRelay& r) {
  poller_.sync(r.watch(), r.fd(), uint32_t(r.events()), &r);
  SteadyTime at = r.deadline();
  if (at == r.timer_) return;
  if (r.timer_ != SteadyTime::max()) timers_.erase({r.timer_, &r});
  r.timer_ = at;
  if (at != SteadyTime::max()) timers_.emplace(at, &r);
}

void IoLoop::erase(ChannelRelay* r) {
  if (r->timer_ != SteadyTime::max()) timers_.erase({r->timer_, r});
  ring_.remove(*r);
  windowWatchers_.remove(*r);
  settled_.remove(*r);
  if (r->touched_) std::erase(touched_, r);
  relays_.erase(r);
}

void IoLoop::setCork(bool on) {
  int v = on ? 1 : 0;
  setsockopt(sshFd_, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

void IoLoop::teardown() {
  // Not a close by either side but a path that stopped answering: found by the keep-alive, or
  // by the socket's own time limit for unacknowledged bytes.
  tcp_info info{};
  socklen_t len = sizeof info;
  // (A reset from the gateway ends up here too; telling it again does no harm.)
  bool gaveUp = !closing_ && getsockopt(sshFd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
                info.tcpi_state == TCP_CLOSE;
  bool dead = abandoned_ || gaveUp;
  if (dead) {
    linger hard{1, 0};
    setsockopt(sshFd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  ssh_set_message_callback(session_, nullptr, nullptr);
  globals_.failAll(closedError());
  for (auto& c : queue_.closeQueue()) c();
  for (auto& [port, h] : ports_) {
    if (h.ended) h.ended();
  }
  ports_.clear();
  incoming_.clear();
  touched_.clear();
  timers_.clear();
  windowWatchers_.clear();
  ring_ = SendRing();
  relays_.clear();
  ssh_event_remove_session(event_, session_);
  ssh_event_free(event_);
  // The library closes its descriptor when the connection failed, not when it is
  // disconnected or freed (though it forgets it then); a number it closed may belong to
  // another descriptor by now.
  bool libHolds = ssh_get_fd(session_) == libFd_;
  ssh_disconnect(session_);
  ssh_free(session_);
  if (libHolds && sameSocket(libFd_, sshFd_)) ::close(libFd_);
  ::close(sshFd_);
  {
    MutexLock lock(endMu_);
    ended_ = true;
    if (dead && haveEnds_ && direct_) deadEnds_ = ends_;
  }
  endCv_.notifyAll();
  uint64_t one = 1;
  if (write(endedFd_, &one, sizeof one) < 0) {
    // An eventfd written once cannot fail.
  }
}

}  // namespace quarvel
