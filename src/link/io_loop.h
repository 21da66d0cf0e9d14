#pragma once
// The live SSH connection and the one thread that does all of its I/O: global requests,
// forwarded channels, and every channel's relay, driven in one epoll loop. Other threads reach
// it only through its command queue.
#include <libssh/libssh.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
#include "link/held_by_library.h"
#include "link/job_thread.h"
#include "link/send_ring.h"
#include "link/send_room.h"
#include "link/slot_list.h"
#include "link/stale_connection.h"
#include "state/clock.h"
#include "state/error.h"
#include "state/links.h"
#include "state/mutex.h"

namespace quarvel {

// Where the gateway says a forwarded connection came from; valid during the accept call.
struct ChannelOrigin {
  const char* address = "";
  int port = 0;
};
// The limit for a keep-alive sent because the link may have died under it: the network
// changed, the machine woke up, or the gateway fell silent right after traffic. A link that
// is still there answers within a round trip.
inline constexpr std::chrono::milliseconds kProbeReplyLimit{3'000};
// Silence from the gateway this long, right after it was sending, asks for such a keep-alive.
inline constexpr std::chrono::milliseconds kQuietAfterTraffic{2'000};

// What the I/O thread does with a remote port while it listens there.
struct PortHandler {
  std::function<void(ssh_channel, const ChannelOrigin&)> accept;  // a forwarded channel, already accepted
  std::function<void()> ended;  // the forwarding is gone (cancelled or link lost)
};

class IoLoop : public SshClient {
 public:
  // Takes over a connected, logged-in session that runs over `fd` (handed to the session with
  // SSH_OPTIONS_FD; the loop sees that it is closed) and starts the I/O thread. `direct`: the
  // socket's far end is the gateway itself, not a proxy.
  static std::shared_ptr<IoLoop> start(ssh_session session, int fd, bool direct);
  ~IoLoop() override;  // joins the thread; call close() first
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  // Any thread. Ends the connection locally; does not wait for the gateway.
  void close() override;
  // Any thread. Ends a connection found dead: with a reset, which reaches the gateway at once
  // if any of the path still works, and deadEnds() set.
  void abandon();

  // Any thread but the I/O thread: these wait for the gateway's reply, at most `limit`.
  Error listen(int port, PortHandler handler, std::chrono::milliseconds limit);
  Error cancel(int port, std::chrono::milliseconds limit);
  // None when the gateway answered (accepted or refused, or any other byte came from it); an
  // error when the link is broken or no answer came in time. The limit starts once the bytes
  // written ahead of the request have reached the gateway.
  Error keepalive(std::chrono::milliseconds limit);

  bool waitEnded(std::chrono::milliseconds limit) override EXCLUDES(endMu_);
  bool ended() EXCLUDES(endMu_);
  // Readable once the connection has ended, for waits that watch descriptors too.
  int endedFd() const { return endedFd_; }
  // After the end: the connection's two ends when it died rather than closed (abandoned, or
  // its socket gave up on an unanswered path), so the gateway can be told once the path is back.
  // None for a connection through a proxy: its far end is the proxy, not the gateway.
  std::optional<TcpEnds> deadEnds() EXCLUDES(endMu_);
  // The address the connection was made from is no longer on this machine.
  bool localAddressGone() const;
  // The socket's smoothed round-trip time when the connection was taken over.
  std::chrono::microseconds roundTrip() const { return roundTrip_; }

  // I/O thread only, for relays.
  void adopt(std::unique_ptr<ChannelRelay> r);
  // Looks at r after this round's I/O (or the next round's, when this one is past that).
  void touch(ChannelRelay& r);
  // r has bytes for the gateway: it gets turns while the SSH connection has room.
  void wantTurn(ChannelRelay& r) { ring_.add(r); }
  // While on, r is touched once its channel's window opens.
  void watchWindow(ChannelRelay& r, bool on);
  // The SSH connection's smoothed round trip (100 ms until measured).
  std::chrono::microseconds pathRtt(SteadyTime now);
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
  IoLoop(ssh_session session, int fd, bool direct);
  void run();
  void iterate();
  void pumpSsh();
  static int timeoutMs(SteadyTime wake);  // -1: no deadline
  // The first n ready events, relaysReady of them for relays.
  void handleRelays(int n, int relaysReady, SteadyTime now);
  void touchExpired(SteadyTime now);
  // libssh takes the gateway's window updates in whichever call reads: after any of them.
  void touchOpenedWindows();
  void serveTurns(SteadyTime now);
  void settleAndServe(SteadyTime now);
  // afterIo() for every touched relay; what each then waits for is synced once the round's
  // turns are over (resyncSettled), so a relay that reads its socket dry in its turn keeps
  // its registration as it was.
  void settleTouched(SteadyTime now);
  void resyncSettled();
  void resync(ChannelRelay& r);
  void erase(ChannelRelay* r);
  void setCork(bool on);
  // A gateway that stops answering while traffic flows leaves nothing unacknowledged here when
  // the agent has nothing to send: it is asked once, with the short limit, when it falls silent
  // right after a stretch of traffic. An idle link is left to the keep-alive.
  void heardFromGateway(SteadyTime now);
  SteadyTime quietProbeAt() const;
  void probeWhenQuiet(SteadyTime now);

  // A keep-alive sent to learn whether the path still works. On a slow uplink it waits behind
  // the agent's own bytes, and the gateway, busy receiving, sends nothing that wakes us: its
  // reply limit starts only once those bytes are through, and any byte from the gateway
  // answers it. Bytes that never get through end the socket by its unacknowledged-bytes limit
  // (a receiver that only closed its window does not count as gone).
  struct Probe {
    std::chrono::milliseconds limit;
    GlobalRequests::Done done;      // empty once answered
    std::optional<uint64_t> ahead;  // the acknowledged count at which the bytes ahead are through
    bool started = false;           // the limit runs
    SteadyTime due{};               // the next look, or the deadline once started
    void start(SteadyTime now) {  // the limit runs from now
      started = true;
      due = now + limit;
    }
  };
  void probe(std::chrono::milliseconds limit, GlobalRequests::Done done);
  void startWhenThrough(Probe& p, SteadyTime now);
  void watchProbes(SteadyTime now);
  void answer(const std::shared_ptr<Probe>& p, Error e);
  void answerAll();
  SteadyTime nextProbeLook() const;
  void teardown() EXCLUDES(endMu_);
  Error request(GlobalRequests::Kind kind, int port, std::function<void()> before,
                std::chrono::milliseconds limit);
  static int onMessage(ssh_session s, ssh_message m, void* self);

  ssh_session session_;
  ssh_event event_ = nullptr;
  // The session's socket through a descriptor of the loop's own: the library closes its
  // descriptor when the connection fails, this one stays valid until the teardown.
  int sshFd_ = -1;
  int libFd_ = -1;  // the library's descriptor for the same socket
  CommandQueue queue_;
  GlobalRequests globals_;
  std::map<int, PortHandler> ports_;
  EpollSet poller_;  // before relays_: they unregister when they close
  EpollSet::Watch wakeWatch_;
  EpollSet::Watch sshWatch_;
  std::vector<epoll_event> ready_;
  std::vector<ChannelRelay*> touched_;
  std::set<std::pair<SteadyTime, ChannelRelay*>> timers_;  // deadlines, earliest first
  SlotList<ChannelRelay, &ChannelRelay::windowSlot_> windowWatchers_;
  // Settled this round, interest not yet synced.
  SlotList<ChannelRelay, &ChannelRelay::resyncSlot_> settled_;
  SendRing ring_;
  std::unique_ptr<SendRoom> room_;
  ssh_counter_struct socketCount_{};  // bytes libssh read from and wrote to the socket
  ssh_counter_struct packetCount_{};  // packet payloads libssh received and sent on
  HeldByLibrary heldByLibrary_;
  bool waitForSocket_ = false;  // senders wait for the socket's unsent bytes to drain
  bool waitForAcks_ = false;    // senders wait for acknowledgements to make room
  std::chrono::microseconds ackPoll_{1000};  // how long they wait before looking again
  bool sendersWaited_ = false;
  std::chrono::microseconds pathRtt_{100000};
  SteadyTime pathRttAt_{};  // when pathRtt_ was read
  ByteBudget windowBudget_;  // before relays_: they give back what they took as they close
  std::unordered_map<ChannelRelay*, std::unique_ptr<ChannelRelay>> relays_;
  std::vector<std::unique_ptr<ChannelRelay>> incoming_;  // accepted inside libssh calls
  std::vector<char> scratch_;
  bool closing_ = false;
  bool abandoned_ = false;
  SteadyTime lastHeard_{};
  SteadyTime heardBefore_{};  // the time heard before lastHeard_
  SteadyTime probedFor_{};    // lastHeard_ when the last quiet probe went out
  bool quietProbing_ = false;
  std::vector<std::shared_ptr<Probe>> probes_;
  std::chrono::microseconds roundTrip_{0};
  TcpEnds ends_;  // set once before the thread starts
  bool haveEnds_ = false;
  bool direct_;

  Mutex endMu_;
  CondVar endCv_;
  bool ended_ GUARDED_BY(endMu_) = false;
  std::optional<TcpEnds> deadEnds_ GUARDED_BY(endMu_);
  int endedFd_ = -1;

  JobThread jobs_;  // after queue_: its jobs post into the queue
  std::thread thread_;
};

}  // namespace quarvel
