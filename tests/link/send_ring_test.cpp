#include "link/send_ring.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

using quarvel::ChannelRelay;
using quarvel::EpollSet;
using quarvel::SendRing;
using quarvel::SteadyTime;

struct Turn {
  int who;
  size_t bytes;
};

// A relay with `left` bytes to send that takes whatever its turn allows, up to `perTurn`.
class Sender final : public ChannelRelay {
 public:
  Sender(int id, size_t left, std::vector<Turn>& log, size_t perTurn = SIZE_MAX)
      : id_(id), left_(left), perTurn_(perTurn), log_(log) {}
  void start() override {}
  int fd() const override { return -1; }
  short events() const override { return 0; }
  EpollSet::Watch& watch() override { return watch_; }
  SteadyTime deadline() const override { return SteadyTime::max(); }
  void onReady(short) override {}
  void afterIo(SteadyTime) override {}
  bool finished() const override { return false; }
  bool wantsTurn() const override { return left_ > 0; }
  bool windowOpen() const override { return true; }
  size_t sendTurn(size_t limit) override {
    size_t n = std::min({limit, left_, perTurn_});
    left_ -= n;
    log_.push_back({id_, n});
    return n;
  }

 private:
  int id_;
  size_t left_;
  size_t perTurn_;
  std::vector<Turn>& log_;
  EpollSet::Watch watch_;
};

constexpr size_t kQuantum = 16 * 1024;

// Bytes the others moved between two turns of the same sender, at most; a sender's first turn
// counts from the moment it joined (joinedAt: index into the log).
size_t longestWait(const std::vector<Turn>& log, const std::map<int, size_t>& joinedAt) {
  size_t worst = 0;
  std::map<int, size_t> waited;
  for (size_t i = 0; i < log.size(); ++i) {
    for (auto& [who, at] : joinedAt) {
      if (who != log[i].who && i >= at) waited[who] += log[i].bytes;
    }
    worst = std::max(worst, waited[log[i].who]);
    waited[log[i].who] = 0;
  }
  return worst;
}

// However the room comes (in scraps or in plenty), two senders alternate: neither waits behind
// more than one quantum of the other, also the one that joins while the other is mid-transfer.
TEST(SendRing, NoSenderWaitsBehindMoreThanOneQuantumOfAnother) {
  const std::vector<size_t> rooms[] = {
      {1 << 30},                              // all at once
      {kQuantum},                             // one quantum a round
      {5000, 1, 40000, 16383, 100000, 7},     // scraps and plenty, cycled
  };
  for (const auto& pattern : rooms) {
    SCOPED_TRACE(testing::PrintToString(pattern));
    std::vector<Turn> log;
    Sender a(1, 1 << 20, log), b(2, 300000, log);
    SendRing ring;
    ring.add(a);
    size_t round = 0;
    ring.serve(pattern[0], kQuantum, [](ChannelRelay&) {});
    std::map<int, size_t> joined{{1, 0}, {2, log.size()}};
    ring.add(b);
    for (int guard = 0; guard < 100000 && !ring.empty(); ++guard) {
      ring.serve(pattern[++round % pattern.size()], kQuantum, [](ChannelRelay&) {});
    }
    ASSERT_TRUE(ring.empty());
    EXPECT_LE(longestWait(log, joined), kQuantum);
  }
}

// With nobody else waiting, a sender moves the whole room in one turn; once another joins,
// turns are a quantum again.
TEST(SendRing, ALoneSenderTakesTheWholeRoomInOneTurn) {
  std::vector<Turn> log;
  Sender a(1, 1 << 20, log), b(2, 1 << 20, log);
  SendRing ring;
  ring.add(a);
  EXPECT_EQ(ring.serve(200000, kQuantum, [](ChannelRelay&) {}), 200000u);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].bytes, 200000u);
  log.clear();
  ring.add(b);
  ring.serve(4 * kQuantum, kQuantum, [](ChannelRelay&) {});
  ASSERT_EQ(log.size(), 4u);
  for (const Turn& t : log) EXPECT_EQ(t.bytes, kQuantum);
}

// Relays that leave (nothing more to send) drop out; one whose turns move nothing ends the
// round instead of spinning, and keeps its place for the next.
TEST(SendRing, StalledSendersEndTheRoundAndKeepTheirPlace) {
  std::vector<Turn> log;
  Sender stuck(1, 100, log, 0), done(2, 0, log), busy(3, 50000, log);
  SendRing ring;
  ring.add(stuck);
  ring.add(done);
  ring.add(busy);
  int served = 0;
  size_t moved = ring.serve(1 << 20, kQuantum, [&](ChannelRelay&) { ++served; });
  EXPECT_EQ(moved, 50000u);
  EXPECT_FALSE(ring.empty());  // the stuck one is still waiting
  EXPECT_LT(served, 20);
  ring.remove(stuck);
  EXPECT_TRUE(ring.empty());
}

}  // namespace
