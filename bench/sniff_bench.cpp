// What sniffing costs the relay: feeds keep-alive exchanges and large bodies through both
// sniffers of a connection, the way the relay hands them its chunks, and prints throughput,
// time per exchange and heap allocations.
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "state/metrics.h"
#include "tunnel/sniffer.h"

namespace {

// Counts every call to the replacement operator new; relaxed ordering is enough for a counter that
// the measuring thread reads.
std::atomic<long> gAllocations{0};

}  // namespace

// Replacing the global operator new sends every heap allocation, by strings, vectors and the
// sniffers, through the counter; a request of 0 bytes still asks malloc for 1.
void* operator new(size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both deletes must use free, because the operator new above gets its memory from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using quarvel::Metrics;
using quarvel::PendingQueue;
using quarvel::RequestSniffer;
using quarvel::ResponseSniffer;

// CPU time of this thread: the machine may be busy with other work.
double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Keeps the compiler from dropping the work.
volatile size_t gSink = 0;

// A keep-alive GET with typical browser headers and no body; it ends at the blank line.
const std::string kRequest =
    "GET /api/items?page=2&sort=name HTTP/1.1\r\n"
    "Host: demo.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)\r\n"
    "Accept: application/json, text/plain, */*\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Cookie: session=0123456789abcdef0123456789abcdef; theme=dark\r\n"
    "Connection: keep-alive\r\n\r\n";

// Content-Length equals the body sent, so bodySize 2048 gives 2048 'x' bytes after the headers.
std::string response(size_t bodySize) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-cache\r\n"
         "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\nContent-Length: " +
         std::to_string(bodySize) + "\r\n\r\n" + std::string(bodySize, 'x');
}

struct Figures {
  double seconds;
  size_t bytes;
  long allocations;
};

template <class Work>
Figures measure(size_t bytes, Work work) {
  // The difference in the counter before and after counts only the allocations inside work, since
  // the benchmark runs on one thread.
  long allocs = gAllocations.load();
  double t0 = cpuSeconds();
  work();
  double s = cpuSeconds() - t0;
  return {s, bytes, gAllocations.load() - allocs};
}

void print(const char* name, const Figures& f, long units, const char* unit) {
  // Throughput is bytes / seconds / 1e6, so 1e9 bytes in 2 s prints 500 MB/s.
  std::printf("%-44s %8.0f MB/s %9.1f ns/%s %7.2f allocs/%s\n", name,
              double(f.bytes) / f.seconds / 1e6, f.seconds * 1e9 / double(units), unit,
              double(f.allocations) / double(units), unit);
}

// `perConn` exchanges on each of `conns` connections, each message fed as one chunk.
void keepAlive(const char* name, int conns, int perConn, size_t bodySize) {
  std::string resp = response(bodySize);
  Metrics metrics;
  // Both directions are counted: the request and the response bytes of every exchange.
  size_t bytes = size_t(conns) * size_t(perConn) * (kRequest.size() + resp.size());
  Figures f = measure(bytes, [&] {
    for (int c = 0; c < conns; ++c) {
      // A fresh queue and fresh sniffers for each connection make the setup part of the cost; the
      // two sniffers share q.
      PendingQueue q;
      RequestSniffer requests(q);
      ResponseSniffer responses(metrics, q, "web");
      for (int i = 0; i < perConn; ++i) {
        requests.feed(kRequest.data(), kRequest.size());
        responses.feed(resp.data(), resp.size());
      }
      requests.finish();
      responses.finish();
      // Writing into the volatile sink keeps the result of the work in use.
      gSink = gSink + q.size();
    }
  });
  print(name, f, long(conns) * perConn, "exch");
}

// One response of `total` body bytes, fed in chunks of `chunk` bytes.
void largeBody(const char* name, const std::string& head, const std::string& body,
               size_t chunk, int repeat) {
  Metrics metrics;
  size_t bytes = 0;
  long chunks = 0;
  // The byte count is only known after the loop, so it starts at 0 and is filled in afterwards.
  Figures f = measure(0, [&] {
    for (int r = 0; r < repeat; ++r) {
      PendingQueue q;
      ResponseSniffer responses(metrics, q, "web");
      responses.feed(head.data(), head.size());
      // The last piece is clipped to what remains; 64 MiB in 32 KiB pieces is 2048 chunks per
      // repeat, so 8 repeats give 16384.
      for (size_t off = 0; off < body.size(); off += chunk, ++chunks) {
        responses.feed(body.data() + off, std::min(chunk, body.size() - off));
      }
      responses.finish();
      bytes += head.size() + body.size();
    }
  });
  f.bytes = bytes;
  print(name, f, chunks, "chunk");
}

// Builds chunked transfer coding: a hex size line, the data and CRLF for each chunk, with a
// zero-size chunk at the end; 16 KiB gives the size line "4000".
std::string chunkedBody(size_t total, size_t chunkSize) {
  std::string s;
  char size[32];
  for (size_t done = 0; done < total; done += chunkSize) {
    std::snprintf(size, sizeof size, "%zx\r\n", chunkSize);
    s += size;
    s.append(chunkSize, 'y');
    s += "\r\n";
  }
  return s + "0\r\n\r\n";
}

}  // namespace

// The share of Metrics::addLog in the figures above once the log holds its 200 entries.
void addLogWhenFull(int calls) {
  Metrics metrics;
  quarvel::LogEntry e{quarvel::TimePoint::now(), "web", "GET", "/api/items?page=2&sort=name",
                      200, 1000, 2048};
  // Filled to 200 entries first, so every timed call runs against a full log.
  for (int i = 0; i < 200; ++i) metrics.addLog(e);
  Figures f = measure(0, [&] {
    for (int i = 0; i < calls; ++i) metrics.addLog(e);
  });
  print("Metrics::addLog with a full log (copy incl.)", f, calls, "call");
}

int main() {
  std::printf("sniffing cost in CPU time (both sniffers of a connection, one thread)\n");
  keepAlive("keep-alive, 100 exchanges/conn, 2 KiB bodies", 2000, 100, 2048);
  keepAlive("keep-alive, 100 exchanges/conn, empty bodies", 2000, 100, 0);
  keepAlive("one exchange per connection, 2 KiB body", 100000, 1, 2048);

  const size_t total = size_t(64) << 20;
  std::string body(total, 'z');
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n";
  largeBody("64 MiB Content-Length body, 32 KiB chunks", head, body, 32 << 10, 8);
  largeBody("64 MiB Content-Length body, 256 KiB chunks", head, body, 256 << 10, 8);
  // With its framing, the chunked body is larger than 64 MiB, and the 32 KiB pieces fed below cut
  // across chunk boundaries.
  std::string chunked = chunkedBody(total, 16 << 10);
  largeBody("64 MiB chunked body (16 KiB chunks), 32 KiB", "HTTP/1.1 200 OK\r\n"
            "Transfer-Encoding: chunked\r\n\r\n", chunked, 32 << 10, 8);
  std::string upgraded = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\n\r\n";
  // The same 64 MiB body, but after a 101 response head.
  largeBody("64 MiB after a 101 (stopped), 32 KiB chunks", upgraded, body, 32 << 10, 8);
  addLogWhenFull(200000);
  return 0;
}
