#pragma once
// One forwarded connection: the gateway's channel relayed to a fresh TCP connection to the
// local service, both streams shown to the sniffers, the exchanges logged in the metrics and
// the bytes counted on the tunnel. Lives on the I/O thread; libssh calls its channel callbacks
// from inside any libssh call, so those only move bytes, set flags and touch the relay, and
// everything that ends the connection happens in afterIo(). The local socket is read only in
// the loop's send turns, as far as the SSH connection has room: what the gateway cannot take
// yet stays in the local socket.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <memory>
#include <string>

#include "link/channel_relay.h"
#include "state/clock.h"
#include "state/connection_tap.h"
#include "tunnel/channel_window.h"
#include "tunnel/local_dial.h"
#include "tunnel/sniffer.h"

namespace quarvel {

class IoLoop;
class Metrics;
struct Tunnel;

class Relay final : public ChannelRelay {
 public:
  // tap: sees the bytes of the connection once the local service accepted it; may be null.
  Relay(IoLoop& loop, Metrics& metrics, std::shared_ptr<Tunnel> tunnel, ssh_channel ch,
        std::unique_ptr<ConnectionTap> tap = nullptr);
  ~Relay() override;  // closes both sides and, for a dialled connection, counts it
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  void start() override;
  int fd() const override { return fd_; }
  short events() const override;
  EpollSet::Watch& watch() override { return watch_; }
  SteadyTime deadline() const override;
  // Acted upon only as far as events() wants it now.
  void onReady(short revents) override;
  void afterIo(SteadyTime now) override;
  bool finished() const override { return finished_; }
  bool wantsTurn() const override;
  size_t sendTurn(size_t limit) override;
  bool windowOpen() const override { return ch_ && ssh_channel_window_size(ch_) > 0; }

 private:
  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* self);
  static void onEof(ssh_session, ssh_channel, void* self);
  static void onClose(ssh_session, ssh_channel, void* self);

  void resolved(Result<Addresses> r);
  void advanceDial(SteadyTime now);
  void dialStep();
  void connected();
  void noticeBareEnd();
  void deliverUp(const char* data, size_t len);
  void flushUp();
  void upFailed();
  void drainChannel();
  void grantWindow(SteadyTime now);
  void askTurn();
  // Returns the bytes the channel took; the rest waits in down_.
  size_t writeDown(const char* data, size_t len);
  void flushDown();
  void closeBoth();
  void tapped(bool request, const char* data, size_t len);

  IoLoop& loop_;
  Metrics& metrics_;
  std::shared_ptr<Tunnel> tunnel_;
  ssh_channel ch_;
  // Expires with the relay: a name lookup's answer may come back after it has gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ssh_channel_callbacks_struct cb_{};
  std::unique_ptr<LocalDial> dial_;
  SteadyTime dialDeadline_{};
  int fd_ = -1;
  EpollSet::Watch watch_;
  bool dialled_ = false;  // the local service accepted: counted from here on
  TimePoint start_;

  PendingQueue pending_;
  RequestSniffer reqSniffer_{pending_};
  std::unique_ptr<ResponseSniffer> respSniffer_;
  std::unique_ptr<ConnectionTap> tap_;

  std::string up_;      // channel bytes the local socket did not take yet
  size_t upOff_ = 0;
  bool held_ = false;   // libssh keeps channel bytes for us (returned 0 from onData)
  bool granting_ = false;  // inside a window grant: channel bytes are taken whole
  ChannelWindow window_;
  // Local bytes the channel did not take: turns fit the window, but while the connection renews
  // its keys libssh takes nothing.
  std::string down_;
  size_t downOff_ = 0;
  SteadyTime retryAt_{};  // when down_ is tried again
  bool localReadable_ = false;  // epoll said so, and no read has come back short since
  bool chanEof_ = false;
  bool upShut_ = false;    // the local side takes no more bytes: half-closed, or writing failed
  bool localEof_ = false;  // the local side sends no more: end of stream or an error
  bool closeWanted_ = false;
  bool finished_ = false;
  int64_t bytesIn_ = 0;
  int64_t bytesOut_ = 0;
};

// Starts relaying an accepted channel of the tunnel's listener (I/O thread).
void forward(IoLoop& loop, Metrics& metrics, std::shared_ptr<Tunnel> tunnel, ssh_channel ch,
             std::unique_ptr<ConnectionTap> tap = nullptr);

}  // namespace quarvel
