#pragma once
// The live SSH connection and the one thread that does all of its I/O: global requests,
// forwarded channels, and every channel's relay, driven in one epoll loop. Other threads reach
// it only through its command queue.
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "link/byte_budget.h"
#include "link/channel_relay.h"
#include "link/command_queue.h"
#include "link/epoll_set.h"
#include "link/global_requests.h"
#include "link/job_thread.h"
#include "link/send_ring.h"
#include "link/send_room.h"
#include "state/clock.h"
#include "state/error.h"
#include "state/links.h"
#include "state/mutex.h"

namespace quarvel {

// What the I/O thread does with a remote port while it listens there.
struct PortHandler {
  std::function<void(ssh_channel)> accept;  // a forwarded channel, already accepted
  std::function<void()> ended;              // the forwarding is gone (cancelled or link lost)
};

class IoLoop : public SshClient {
 public:
  // Takes over a connected, logged-in session and starts the I/O thread.
  static std::shared_ptr<IoLoop> start(ssh_session session);
  ~IoLoop() override;  // joins the thread; call close() first
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  // Any thread. Ends the connection locally; does not wait for the gateway.
  void close() override;

  // Any thread but the I/O thread: these wait for the gateway's reply, at most `limit`.
  Error listen(int port, PortHandler handler, std::chrono::milliseconds limit);
  Error cancel(int port, std::chrono::milliseconds limit);
  // None when the gateway answered (accepted or refused); an error when the link is broken or
  // no answer came in time.
  Error keepalive(std::chrono::milliseconds limit);

  bool waitEnded(std::chrono::milliseconds limit) override EXCLUDES(endMu_);
  bool ended() EXCLUDES(endMu_);

  // I/O thread only, for relays.
  void adopt(std::unique_ptr<ChannelRelay> r);
  // Looks at r after this round's I/O (or the next round's, when this one is past that).
  void touch(ChannelRelay& r);
  // r has bytes for the gateway: it gets turns while the SSH connection has room.
  void wantTurn(ChannelRelay& r) { ring_.add(r); }
  // While on, r is touched once its channel's window opens.
  void watchWindow(ChannelRelay& r, bool on);
  // The SSH connection's smoothed round trip (100 ms until measured).
  std::chrono::microseconds pathRtt();
  // What relays may hold beyond their first channel window, all together.
  ByteBudget& windowBudget() { return windowBudget_; }
  // Runs job off the I/O thread, for blocking work; the command it gives back runs on the I/O
  // thread (not at all once the connection has ended).
  void runBlocking(std::function<CommandQueue::Command()> job);
  // Before a relay closes or replaces its descriptor.
  void unwatch(EpollSet::Watch& w) { poller_.forget(w); }
  char* scratch() { return scratch_.data(); }
  size_t scratchSize() const { return scratch_.size(); }

 private:
  explicit IoLoop(ssh_session session);
  void run();
  void iterate();
  void pumpSsh();
  static int timeoutMs(SteadyTime wake);  // -1: no deadline
  // The first n ready events, relaysReady of them for relays.
  void handleRelays(int n, int relaysReady);
  void touchExpired(SteadyTime now);
  // libssh takes the gateway's window updates in whichever call reads: after any of them.
  void touchOpenedWindows();
  void serveTurns();
  void settleAndServe(SteadyTime now);
  // afterIo() for every touched relay; syncs what each then waits for.
  void settleTouched(SteadyTime now);
  void resync(ChannelRelay& r);
  void erase(ChannelRelay* r);
  void setCork(bool on);
  void teardown() EXCLUDES(endMu_);
  Error request(GlobalRequests::Kind kind, int port, std::function<void()> before,
                std::chrono::milliseconds limit);
  static int onMessage(ssh_session s, ssh_message m, void* self);

  ssh_session session_;
  ssh_event event_ = nullptr;
  int sshFd_ = -1;
  CommandQueue queue_;
  GlobalRequests globals_;
  std::map<int, PortHandler> ports_;
  EpollSet poller_;  // before relays_: they unregister when they close
  EpollSet::Watch wakeWatch_;
  EpollSet::Watch sshWatch_;
  std::vector<epoll_event> ready_;
  std::vector<ChannelRelay*> touched_;
  std::set<std::pair<SteadyTime, ChannelRelay*>> timers_;  // deadlines, earliest first
  std::vector<ChannelRelay*> windowWatchers_;
  SendRing ring_;
  std::unique_ptr<SendRoom> room_;
  bool waitForSocket_ = false;  // senders wait for the socket's unsent bytes to drain
  bool waitForAcks_ = false;    // senders wait for acknowledgements to make room
  std::chrono::microseconds ackPoll_{1000};  // how long they wait before looking again
  bool sendersWaited_ = false;
  std::chrono::microseconds pathRtt_{100000};
  uint64_t round_ = 0, rttRound_ = 0;
  ByteBudget windowBudget_;  // before relays_: they give back what they took as they close
  std::unordered_map<ChannelRelay*, std::unique_ptr<ChannelRelay>> relays_;
  std::vector<std::unique_ptr<ChannelRelay>> incoming_;  // accepted inside libssh calls
  std::vector<char> scratch_;
  bool closing_ = false;

  Mutex endMu_;
  CondVar endCv_;
  bool ended_ GUARDED_BY(endMu_) = false;

  JobThread jobs_;  // after queue_: its jobs post into the queue
  std::thread thread_;
};

}  // namespace quarvel
