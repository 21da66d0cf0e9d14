#pragma once
// One forwarded connection: the gateway's channel relayed to a fresh TCP connection to the
// local service, both streams shown to the sniffers. Lives on the I/O thread; libssh calls its
// channel callbacks from inside any libssh call, so those only move bytes and set flags, and
// everything that ends the connection happens in afterIo().
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <memory>
#include <string>

#include "state/clock.h"
#include "tunnel/epoll_set.h"
#include "tunnel/local_dial.h"
#include "tunnel/sniffer.h"

namespace quarvel {

struct App;
struct Tunnel;
class IoLoop;

class Relay {
 public:
  Relay(IoLoop& loop, App& app, std::shared_ptr<Tunnel> tunnel, ssh_channel ch);
  ~Relay();  // closes both sides and, for a dialled connection, counts it
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  uint64_t id() const { return id_; }
  void start();
  void resolved(Result<Addresses> r);

  int fd() const { return fd_; }
  // poll(2)-style interest in fd(); the loop keeps the registration in watch().
  short events() const;
  EpollSet::Watch& watch() { return watch_; }
  // When the loop must look at this connection again without any I/O; max() for never.
  SteadyTime deadline() const;
  // What epoll reported for fd(); acted upon only as far as events() wants it now.
  void onPoll(short revents);
  void afterIo(SteadyTime now);
  bool finished() const { return finished_; }

 private:
  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* self);
  static void onEof(ssh_session, ssh_channel, void* self);
  static void onClose(ssh_session, ssh_channel, void* self);

  void advanceDial(SteadyTime now);
  void dialStep();
  void connected();
  void deliverUp(const char* data, size_t len);
  void flushUp();
  void upFailed();
  void drainChannel();
  void readLocal();
  void writeDown(const char* data, size_t len);
  void flushDown();
  void closeBoth();

  IoLoop& loop_;
  App& app_;
  std::shared_ptr<Tunnel> tunnel_;
  uint64_t id_;
  ssh_channel ch_;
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

  std::string up_;      // channel bytes the local socket did not take yet
  size_t upOff_ = 0;
  bool held_ = false;   // libssh keeps channel bytes for us (returned 0 from onData)
  std::string down_;    // local bytes beyond the channel's window
  size_t downOff_ = 0;
  bool chanEof_ = false;
  bool upShut_ = false;    // the local side takes no more bytes: half-closed, or writing failed
  bool localEof_ = false;  // the local side sends no more: end of stream or an error
  bool closeWanted_ = false;
  bool finished_ = false;
  int64_t bytesIn_ = 0;
  int64_t bytesOut_ = 0;
};

// Starts relaying an accepted channel of the tunnel's listener (I/O thread).
void forward(IoLoop& loop, App& app, std::shared_ptr<Tunnel> tunnel, ssh_channel ch);

}  // namespace quarvel
