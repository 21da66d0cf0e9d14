#include "tunnel/io_loop.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "tunnel/link_tuning.h"
#include "tunnel/relay.h"
#include "tunnel/tcp_path.h"

namespace quarvel {

namespace {

// Local bytes read per wake-up and per connection.
constexpr size_t kScratch = 256 * 1024;
// libssh rounds per wake-up before local sockets get their turn again.
constexpr int kMaxSshRounds = 256;
// Ready descriptors taken per wake-up; more wait for the next one.
constexpr size_t kMaxReady = 256;

Error closedError() { return Error::msg("ssh connection closed"); }

}  // namespace

std::shared_ptr<IoLoop> IoLoop::start(ssh_session session) {
  std::shared_ptr<IoLoop> loop(new IoLoop(session));
  loop->thread_ = std::thread([raw = loop.get()] { raw->run(); });
  return loop;
}

IoLoop::IoLoop(ssh_session session)
    : session_(session), globals_(session), ready_(kMaxReady), scratch_(kScratch) {
  inflight_ = InflightLimit(InflightLimit::Settings{std::chrono::microseconds(LinkTuning::get().queueDelayUs),
                                                    32 * 1024, LinkTuning::get().startupGainPct / 100.0,
                                                    LinkTuning::get().probeCycle != 0});
  ssh_set_blocking(session_, 0);
  sshFd_ = ssh_get_fd(session_);
  // libssh puts the socket back to blocking after connecting; a full socket must never stall
  // the loop.
  fcntl(sshFd_, F_SETFL, fcntl(sshFd_, F_GETFL) | O_NONBLOCK);
  fcntl(sshFd_, F_SETFD, FD_CLOEXEC);
  const LinkTuning& tune = LinkTuning::get();
  if (tune.notsentLowat > 0) {
    int lowat = int(tune.notsentLowat);
    setsockopt(sshFd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
  }
  if (!tune.congestion.empty()) {
    setsockopt(sshFd_, IPPROTO_TCP, TCP_CONGESTION, tune.congestion.data(), socklen_t(tune.congestion.size()));
  }
  ssh_set_message_callback(session_, &IoLoop::onMessage, this);
  poller_.sync(wakeWatch_, queue_.wakeFd(), EPOLLIN, &wakeWatch_);
  event_ = ssh_event_new();
  ssh_event_add_session(event_, session_);
}

IoLoop::~IoLoop() {
  close();
  if (thread_.joinable()) thread_.join();
}

void IoLoop::close() {
  queue_.post([this] { closing_ = true; });
}

bool IoLoop::waitEnded(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(endMu_);
  return endCv_.wait_for(lock, limit, [this] { return ended_; });
}

bool IoLoop::ended() {
  std::lock_guard<std::mutex> lock(endMu_);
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
  if (answer.wait_for(limit) != std::future_status::ready) {
    return Error::msg("no answer from the gateway within " + std::to_string(limit.count() / 1000) + " s");
  }
  return answer.get();
}

Error IoLoop::listen(int port, PortHandler handler, std::chrono::milliseconds limit) {
  // The port takes channels from the moment the request leaves: the gateway may forward the
  // first connection right behind its reply.
  auto h = std::make_shared<PortHandler>(std::move(handler));
  Error err = request(
      GlobalRequests::Kind::Listen, port, [this, port, h] { ports_[port] = *h; }, limit);
  if (err) {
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
  return request(GlobalRequests::Kind::Keepalive, 0, nullptr, limit);
}

void IoLoop::adopt(std::unique_ptr<Relay> r) { incoming_.push_back(std::move(r)); }

void IoLoop::resolveFor(uint64_t relayId, const std::string& host, int port) {
  resolver_.resolve(host, port, [this, relayId](Resolved res) {
    queue_.post([this, relayId, res = std::move(res)]() mutable {
      auto it = relays_.find(relayId);
      if (it != relays_.end()) it->second->resolved(std::move(res));
    });
  });
}

int IoLoop::onMessage(ssh_session, ssh_message m, void* self) {
  auto* loop = static_cast<IoLoop*>(self);
  if (ssh_message_type(m) != SSH_REQUEST_CHANNEL_OPEN ||
      ssh_message_subtype(m) != SSH_CHANNEL_FORWARDED_TCPIP) {
    return 1;  // libssh's default answer: refused
  }
  auto it = loop->ports_.find(ssh_message_channel_request_open_destination_port(m));
  if (it == loop->ports_.end() || !it->second.accept) return 1;
  ssh_channel ch = ssh_message_channel_request_open_reply_accept(m);
  if (ch) it->second.accept(ch);
  return 0;
}

void IoLoop::run() {
  // Without a readiness set (no descriptors left) the connection ends and is redialled later.
  while (!closing_ && poller_.ok() && ssh_is_connected(session_)) iterate();
  teardown();
}

void IoLoop::iterate() {
  for (auto& r : incoming_) {
    Relay* raw = r.get();
    relays_.emplace(raw->id(), std::move(r));
    raw->start();
  }
  incoming_.clear();

  uint32_t sshEvents = EPOLLIN;
  if ((ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) || waitingForRoom_) sshEvents |= EPOLLOUT;
  poller_.sync(sshWatch_, sshFd_, sshEvents, &sshWatch_);
  auto wake = SteadyTime::max();
  for (auto& [id, r] : relays_) {
    poller_.sync(r->watch(), r->fd(), uint32_t(r->events()), r.get());
    wake = std::min(wake, r->deadline());
  }
  int tmo = timeoutMs(wake);
  if (capWait_ && (tmo < 0 || tmo > 2)) tmo = 2;  // acks free room without waking epoll
  int n = poller_.wait(ready_.data(), int(ready_.size()), tmo);

  bool woken = false, sshReady = false;
  for (int i = 0; i < n; ++i) {
    woken = woken || ready_[size_t(i)].data.ptr == &wakeWatch_;
    sshReady = sshReady || ready_[size_t(i)].data.ptr == &sshWatch_;
  }
  if (woken) {
    for (auto& c : queue_.take()) c();
    if (closing_) return;
  }
  if (sshReady) pumpSsh();
  {
    PathSample p;
    if (readPath(sshFd_, p) && p.srttUs > 0) pathRtt_ = std::chrono::microseconds(p.srttUs);
  }
  globals_.advance();
  handleRelays(n, n - int(woken) - int(sshReady));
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

void IoLoop::handleRelays(int n, int relaysReady) {
  auto now = std::chrono::steady_clock::now();
  // libssh sends every channel write as its own segment; hold them while this round's
  // connections are served so the gateway gets them together.
  bool cork = relaysReady >= 2;
  if (cork) setCork(true);
  // Relays are only erased below, so every pointer of this batch is still alive.
  for (int i = 0; i < n; ++i) {
    const epoll_event& e = ready_[size_t(i)];
    if (e.data.ptr != &wakeWatch_ && e.data.ptr != &sshWatch_) {
      static_cast<Relay*>(e.data.ptr)->onPoll(short(e.events));
    }
  }
  if (LinkTuning::get().queueTarget > 0) sendTurns();
  for (auto& [id, r] : relays_) r->afterIo(now);
  if (cork) setCork(false);
  std::erase_if(relays_, [](const auto& kv) { return kv.second->finished(); });
}

size_t IoLoop::roomBelow() {
  // libssh's own buffer first: it empties into the socket only as the socket takes bytes.
  if (ssh_blocking_flush(session_, 0) != SSH_OK) return 0;
  int unsent = 0;
  if (ioctl(sshFd_, SIOCOUTQNSD, &unsent) != 0) unsent = 0;
  size_t target = LinkTuning::get().queueTarget;
  size_t room = size_t(unsent) < target ? target - size_t(unsent) : 0;
  blockedByCap_ = false;
  size_t cap = LinkTuning::get().outqCap;
  if (cap == 1) {
    PathSample p;
    if (readPath(sshFd_, p)) {
      inflight_.sample(p, capWait_);
      static const bool debug = getenv("QUARVEL_TUNE_DEBUG") != nullptr;
      static SteadyTime last{};
      if (debug && p.at - last > std::chrono::milliseconds(250)) {
        last = p.at;
        int oq = 0;
        ioctl(sshFd_, SIOCOUTQ, &oq);
        fprintf(stderr, "tune rate=%llu minrtt=%u srtt=%u cap=%zu outq=%d probing=%d\n",
                (unsigned long long)inflight_.rate(), p.minRttUs, p.srttUs, inflight_.cap(), oq,
                int(inflight_.probing()));
      }
    }
    cap = inflight_.cap() == SIZE_MAX ? 0 : inflight_.cap();
  }
  if (cap) {
    int outq = 0;
    if (ioctl(sshFd_, SIOCOUTQ, &outq) != 0) outq = 0;
    size_t capRoom = size_t(outq) < cap ? cap - size_t(outq) : 0;
    if (capRoom < room) {
      room = capRoom;
      blockedByCap_ = room == 0;
    }
  }
  return room;
}

void IoLoop::sendTurns() {
  for (auto& [id, r] : relays_) {
    if (!r->queued && r->wantsToSend()) {
      r->queued = true;
      if (LinkTuning::get().newFirst) {
        sendRing_.push_front(id);
      } else {
        sendRing_.push_back(id);
      }
    }
  }
  waitingForRoom_ = false;
  if (sendRing_.empty()) return;
  size_t room = roomBelow();
  size_t quantum = LinkTuning::get().quantum;
  bool sent = false;
  while (room > 0 && !sendRing_.empty()) {
    uint64_t id = sendRing_.front();
    sendRing_.pop_front();
    auto it = relays_.find(id);
    if (it == relays_.end()) continue;
    Relay& r = *it->second;
    size_t n = r.sendTurn(std::min(room, quantum));
    sent = sent || n > 0;
    room -= std::min(room, n);
    if (r.wantsToSend()) {
      sendRing_.push_back(id);
    } else {
      r.queued = false;
    }
  }
  // Out now rather than at the next wake-up: libssh writes only after a poll said it may.
  if (sent) ssh_blocking_flush(session_, 0);
  waitingForRoom_ = !sendRing_.empty() && !blockedByCap_;
  capWait_ = !sendRing_.empty() && blockedByCap_;
}

void IoLoop::setCork(bool on) {
  int v = on ? 1 : 0;
  setsockopt(sshFd_, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

void IoLoop::teardown() {
  ssh_set_message_callback(session_, nullptr, nullptr);
  globals_.failAll(closedError());
  for (auto& c : queue_.closeQueue()) c();
  for (auto& [port, h] : ports_) {
    if (h.ended) h.ended();
  }
  ports_.clear();
  incoming_.clear();
  relays_.clear();
  ssh_event_remove_session(event_, session_);
  ssh_event_free(event_);
  ssh_disconnect(session_);
  ssh_free(session_);
  {
    std::lock_guard<std::mutex> lock(endMu_);
    ended_ = true;
  }
  endCv_.notify_all();
}

}  // namespace quarvel
