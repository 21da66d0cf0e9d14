#include "link/send_room.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using quarvel::SendRoom;
using namespace std::chrono_literals;

// A loopback connection whose receiver never reads: what is written stays acknowledged but
// unread, so the sender's room depends only on what this side wrote.
struct Connection {
  int sender = -1, receiver = -1;
  Connection() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    sender = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(sender, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    receiver = accept(listener, nullptr, nullptr);
    close(listener);
  }
  ~Connection() {
    close(sender);
    close(receiver);
  }
};

// Rounds soon after a read reuse it less what was written since, which is never more than a
// read would find; a read comes again once the room runs low, the time is up, or senders were
// held back.
TEST(SendRoom, ReusesARecentReadLessWhatWasWrittenSince) {
  Connection c;
  SendRoom room(c.sender);
  auto t = quarvel::SteadyTime{} + 1s;
  uint64_t written = 0;
  size_t first = room.measure(t, true, false, written).bytes;
  ASSERT_GE(first, 32u * 1024);

  // Loopback sends written bytes at once, so a read finds at least the last read's room again
  // (the target only grows with the congestion window here): less than that means reused.
  const std::string bytes(4000, 'x');
  auto write4000 = [&] {
    ASSERT_EQ(write(c.sender, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    written += bytes.size();
  };
  write4000();
  EXPECT_EQ(room.measure(t + SendRoom::kReuseFor / 2, true, false, written).bytes, first - bytes.size()) << "soon after the read";
  write4000();
  size_t read = room.measure(t + SendRoom::kReuseFor / 2 + 1ms, true, true, written).bytes;
  EXPECT_GE(read, first) << "senders were held back";
  write4000();
  EXPECT_GE(room.measure(t + SendRoom::kReuseFor * 3 / 2 + 1ms, true, false, written).bytes, read) << "too long after the last read";

  // Written down to less than a quantum left: a read, not a sliver of room.
  auto t2 = t + 10 * SendRoom::kReuseFor;
  size_t fresh = room.measure(t2, true, false, written).bytes;
  written += fresh - 1000;  // counted only: the socket's own room stays as it was
  EXPECT_GE(room.measure(t2 + 100us, true, false, written).bytes, fresh);
  // libssh still holding bytes: no room, whatever was read before.
  EXPECT_EQ(room.measure(t2 + 200us, false, false, written).bytes, 0u);
}

}  // namespace
