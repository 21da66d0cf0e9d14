// What capture costs the relay's thread on top of sniffing: feeds keep-alive exchanges and
// large bodies through a connection's capture, the way the relay hands it its chunks, into the
// store (and the event log), and prints CPU time per exchange, throughput and the store's
// memory once it is full.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "inspect/capture_hub.h"
#include "inspect/connection_capture.h"

namespace {

using quarvel::CaptureHub;
using quarvel::ConnectionCapture;
using quarvel::EventLog;
using quarvel::ExchangeStore;

// Reads the CPU clock of the calling thread only, so the figures count the work capture does on
// the thread that feeds it, and leave out work done on any other thread.
double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Resident set size in KiB, read from /proc/self/status; -1 when no VmRSS line is found.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 is a starts-with test; substr(6) drops the six characters of "VmRSS:",
    // and stol skips the padding spaces and stops at the trailing " kB".
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A request head with no body, sent once per exchange; its size counts into each exchange's bytes.
const std::string kRequest =
    "GET /api/items?page=2&sort=name HTTP/1.1\r\n"
    "Host: demo.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)\r\n"
    "Accept: application/json, text/plain, */*\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Cookie: session=0123456789abcdef0123456789abcdef; theme=dark\r\n"
    "Connection: keep-alive\r\n\r\n";

// A complete response whose Content-Length matches the body of bodySize 'x' bytes, so the capture
// sees the exchange end; with 0 only the head is sent.
std::string response(size_t bodySize) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-cache\r\n"
         "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\nContent-Length: " +
         std::to_string(bodySize) + "\r\n\r\n" + std::string(bodySize, 'x');
}

// Every capture in the bench gets this same ConnectionInfo.
quarvel::ConnectionInfo info() { return {1, "web", "203.0.113.7", 50123, "127.0.0.1", 3000}; }

// Throughput is bytes / seconds / 1e6 and cost is seconds * 1e9 / units; e.g. 200000 exchanges of
// 1.5 MB total in 2 s give 0.75 MB/s and 10000 ns/exch.
void print(const char* name, double seconds, double bytes, long units, const char* unit) {
  std::printf("%-52s %8.0f MB/s %9.1f ns/%s\n", name, bytes / seconds / 1e6, seconds * 1e9 / double(units), unit);
}

void keepAlive(const char* name, const std::shared_ptr<CaptureHub>& hub, int conns, int perConn, size_t bodySize) {
  // Built before the clock starts, so building the response string is not timed.
  std::string resp = response(bodySize);
  double t0 = cpuSeconds();
  for (int c = 0; c < conns; ++c) {
    // A fresh capture per connection, fed perConn request/response pairs in turn as a keep-alive
    // connection would carry them.
    ConnectionCapture cap(info(), hub, hub->bodyLimit());
    for (int i = 0; i < perConn; ++i) {
      cap.request(kRequest.data(), kRequest.size());
      cap.response(resp.data(), resp.size());
    }
    cap.finish();
  }
  double s = cpuSeconds() - t0;
  // e.g. 2000 connections x 100 exchanges = 200000 units; bytes count request and response heads
  // and bodies.
  print(name, s, double(conns) * perConn * double(kRequest.size() + resp.size()), long(conns) * perConn, "exch");
}

// One response head announcing `total` bytes, then the body in chunk-sized calls; only body bytes
// count toward throughput and each body call counts as a unit.
void largeBody(const char* name, const std::shared_ptr<CaptureHub>& hub, size_t total, size_t chunk, int repeat) {
  std::string body(chunk, 'z');
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n";
  long chunks = 0;
  double t0 = cpuSeconds();
  for (int r = 0; r < repeat; ++r) {
    // No body limit is passed here, unlike keepAlive, so the constructor's default applies.
    ConnectionCapture cap(info(), hub);
    cap.request(kRequest.data(), kRequest.size());
    cap.response(head.data(), head.size());
    // The last call may be shorter: min(chunk, total - off) keeps the body at exactly `total`
    // bytes; e.g. 64 MiB in 32 KiB pieces is 2048 calls per repeat, 16384 over 8 repeats.
    for (size_t off = 0; off < total; off += chunk, ++chunks) cap.response(body.data(), std::min(chunk, total - off));
    cap.finish();
  }
  double s = cpuSeconds() - t0;
  print(name, s, double(total) * repeat, chunks, "chunk");
}

}  // namespace

int main() {
  std::printf("capture cost in CPU time of the relay's thread (parsing, copying, handing over)\n");
  // One store serves every run below that uses `hub` or `logged`, so it keeps filling from one run
  // to the next.
  auto store = std::make_shared<ExchangeStore>();
  auto hub = std::make_shared<CaptureHub>(store, nullptr);
  keepAlive("keep-alive, 100 exchanges/conn, 1 KiB bodies, store", hub, 2000, 100, 1024);
  keepAlive("keep-alive, 100 exchanges/conn, empty bodies, store", hub, 2000, 100, 0);
  keepAlive("one exchange per connection, 2 KiB body, store", hub, 100000, 1, 2048);

  // Writing to /dev/null keeps the cost of formatting and writing events while keeping no file; if
  // the log cannot be opened the bench exits with 1.
  auto log = EventLog::open("/dev/null", {});
  if (!log.ok()) return 1;
  auto logged = std::make_shared<CaptureHub>(store, log.value());
  keepAlive("keep-alive, 1 KiB bodies, store + event log", logged, 2000, 100, 1024);
  // A hub with no store: only the event log receives the exchanges.
  auto summaries = std::make_shared<CaptureHub>(nullptr, log.value());
  keepAlive("keep-alive, 1 KiB bodies, event log alone", summaries, 2000, 100, 1024);

  // size_t(64) << 20 is 67108864 bytes; 32 << 10 is 32768 bytes per chunk.
  largeBody("64 MiB body in 32 KiB chunks (256 KiB kept), store", hub, size_t(64) << 20, 32 << 10, 8);
  largeBody("64 MiB body in 256 KiB chunks (256 KiB kept), store", hub, size_t(64) << 20, 256 << 10, 8);

  // The store at its byte budget: 2 MiB uploads and downloads, 512 KiB kept of each exchange.
  long before = rssKiB();
  // A new store, so its count and bytes reflect only this loop, and RSS is read just before it.
  auto full = std::make_shared<ExchangeStore>();
  auto fullHub = std::make_shared<CaptureHub>(full, nullptr);
  // 2 << 20 = 2097152, which equals 32 chunks of 64 KiB, so each body ends exactly with its last
  // chunk.
  std::string up = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(2 << 20) + "\r\n\r\n";
  std::string down = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(2 << 20) + "\r\n\r\n";
  std::string chunk(64 << 10, 'q');
  // 600 exchanges of 2 MiB up and 2 MiB down feed 2400 MiB of bodies in all.
  for (int i = 0; i < 600; ++i) {
    ConnectionCapture cap(info(), fullHub);
    cap.request(up.data(), up.size());
    for (int k = 0; k < 32; ++k) cap.request(chunk.data(), chunk.size());
    cap.response(down.data(), down.size());
    for (int k = 0; k < 32; ++k) cap.response(chunk.data(), chunk.size());
    cap.finish();
  }
  // kMaxBytes >> 20 turns the store's byte budget into MiB for comparison with what it counted and
  // with the RSS growth.
  std::printf("full store: %zu exchanges, %.1f MiB counted, RSS grew by %.1f MiB (budget %zu MiB)\n", full->size(),
              double(full->bytes()) / 1048576.0, double(rssKiB() - before) / 1024.0, ExchangeStore::kMaxBytes >> 20);
  return 0;
}
