/*
 * Tests ExchangeStore. Ids are given in order of add, starting at 1. The store evicts oldest
 * first, both past a count of 500 and past a byte budget measured by footprint(), and newest,
 * since and find see only what is kept. The last test checks that waitNewer returns when an add
 * brings a newer id, and that wake() releases a waiter even when nothing is new.
 */
#include "inspect/exchange_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace quarvel {
namespace {

// Builds a GET exchange whose response body holds bodySize bytes, with its size field matching.
Exchange withBody(size_t bodySize) {
  Exchange e;
  e.request.emplace();
  e.request->method = "GET";
  e.response.emplace();
  e.response->body.bytes.assign(bodySize, 'x');
  e.response->body.size = int64_t(bodySize);
  return e;
}

std::vector<uint64_t> ids(const std::vector<std::shared_ptr<const Exchange>>& list) {
  std::vector<uint64_t> out;
  for (const auto& e : list) out.push_back(e->id);
  return out;
}

TEST(ExchangeStoreTest, KeepsTheNewest500) {
  ExchangeStore store;
  for (int i = 0; i < 600; ++i) store.add(withBody(10));
  EXPECT_EQ(store.size(), 500u);
  EXPECT_EQ(store.lastId(), 600u);
  // 600 adds with a limit of 500 evict ids 1 to 100, so 101 is the oldest left; 0 and 601 were
  // never held.
  EXPECT_EQ(store.find(100), nullptr);
  ASSERT_NE(store.find(101), nullptr);
  EXPECT_EQ(store.find(101)->id, 101u);
  EXPECT_EQ(store.find(601), nullptr);
  EXPECT_EQ(store.find(0), nullptr);

  EXPECT_EQ(ids(store.newest(3)), (std::vector<uint64_t>{600, 599, 598}));
  // The second argument bounds from below: only ids above 596 are listed, newest first, so four
  // come back although ten were asked for.
  EXPECT_EQ(ids(store.newest(10, 596)), (std::vector<uint64_t>{600, 599, 598, 597}));
  EXPECT_EQ(store.newest(1000).size(), 500u);
  // since() lists ids above its argument in ascending order, the reverse of newest().
  EXPECT_EQ(ids(store.since(598)), (std::vector<uint64_t>{599, 600}));
  EXPECT_EQ(store.since(5).size(), 500u);  // evicted ids: from the oldest kept
  EXPECT_TRUE(store.since(600).empty());
}

TEST(ExchangeStoreTest, NeverHoldsMoreBytesThanItsBudget) {
  const size_t one = footprint(withBody(100 * 1024));
  ASSERT_GT(one, 100u * 1024);  // the body is counted
  // The budget is three and a half such exchanges. The total stays within it after every add, so
  // only the three newest big ones, ids 8 to 10, can remain.
  ExchangeStore store(500, 3 * one + one / 2);
  for (int i = 0; i < 10; ++i) {
    store.add(withBody(100 * 1024));
    EXPECT_LE(store.bytes(), 3 * one + one / 2);
  }
  EXPECT_EQ(store.size(), 3u);
  EXPECT_EQ(ids(store.newest(10)), (std::vector<uint64_t>{10, 9, 8}));
  // Small ones fill the room the big ones left.
  for (int i = 0; i < 5; ++i) store.add(withBody(10));
  EXPECT_LE(store.bytes(), 3 * one + one / 2);
  EXPECT_GE(store.size(), 5u);
}

TEST(ExchangeStoreTest, CountsEveryPartAnExchangeHolds) {
  // Whatever part of an exchange is large, the budget sees it: heads can be as large as
  // bodies (a head may be near 80 KiB, in hundreds of fields).
  const std::string big(10 * 1024, 'b');
  const HeaderList manySmall(300, {"X-A", "b"});
  using Part = std::function<void(Exchange&)>;
  std::vector<std::pair<const char*, Part>> parts = {
      {"tunnel", [&](Exchange& e) { e.conn.tunnel = big; }},
      {"origin", [&](Exchange& e) { e.conn.originAddress = big; }},
      {"target", [&](Exchange& e) { e.request->target = big; }},
      {"path", [&](Exchange& e) { e.request->path = big; }},
      {"request field name", [&](Exchange& e) { e.request->headers = {{big, "v"}}; }},
      {"request field value", [&](Exchange& e) { e.request->headers = {{"X-A", big}}; }},
      {"request body", [&](Exchange& e) { e.request->body.bytes = big; }},
      {"reason", [&](Exchange& e) { e.response->reason = big; }},
      {"response field value", [&](Exchange& e) { e.response->headers = {{"Set-Cookie", big}}; }},
      {"response body", [&](Exchange& e) { e.response->body.bytes = big; }},
  };
  const size_t base = footprint(withBody(0));
  for (const auto& [name, set] : parts) {
    Exchange e = withBody(0);
    set(e);
    // Each part set to 10 KiB must raise the footprint over an empty exchange by at least those
    // bytes.
    EXPECT_GE(footprint(e), base + big.size()) << name;
  }
  Exchange fields = withBody(0);
  fields.response->headers = manySmall;
  // 300 tiny fields must count at least their pair storage, 300 times sizeof a pair, not only
  // their few characters.
  EXPECT_GE(footprint(fields), base + manySmall.size() * sizeof(HeaderList::value_type));
}

TEST(ExchangeStoreTest, WaitersWakeOnAnAddOrAWake) {
  ExchangeStore store;
  uint64_t seen = 0;
  std::thread waiter([&] { seen = store.waitNewer(0, std::chrono::seconds(10)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  store.add(withBody(1));
  waiter.join();
  // waitNewer(0, ...) returns the id that is now newest, 1 after the first add.
  EXPECT_EQ(seen, 1u);

  // Nothing new: only wake() ends the wait early. It is repeated in case the waiter was not
  // waiting yet.
  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    store.waitNewer(1, std::chrono::seconds(30));
    done = true;
  });
  for (int i = 0; i < 500 && !done; ++i) {
    store.wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(done);
  sleeper.join();
}

}  // namespace
}  // namespace quarvel
