/*
 * Turns captured exchanges into ordered JSON: a summary line per exchange, and a detail that adds
 * the connection, the header fields in order and base64 bodies. Times are UTC with millisecond
 * fractions. base64Decode reads only padded text in the standard alphabet. dumpJson writes compact
 * text and replaces invalid UTF-8 rather than throwing.
 */
#include "inspect/exchange_json.h"

#include <openssl/evp.h>

#include <ctime>

namespace quarvel {
namespace {

using json = nlohmann::ordered_json;

// Each field becomes a [name, value] array, so order and repeated names survive, and redactSecrets
// recognises this shape.
json headerPairs(const HeaderList& headers) {
  json out = json::array();
  for (const auto& [name, value] : headers) out.push_back(json::array({name, value}));
  return out;
}

json bodyJson(const CapturedBody& b) {
  return {{"body", base64Encode(b.bytes)}, {"body_size", b.size}, {"truncated", b.truncated}};
}

std::string httpVersion(int major, int minor) {
  return "HTTP/" + std::to_string(major) + "." + std::to_string(minor);
}

}  // namespace

std::string rfc3339Millis(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = time_t(ms / 1000);
  int frac = int(ms % 1000);
  // Before the epoch the remainder is negative: -1500 ms gives secs -1, frac -500, corrected to
  // secs -2, frac 500, so the fraction stays within 0..999.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[40];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  snprintf(buf + n, sizeof buf - n, ".%03dZ", frac);
  return buf;
}

std::string base64Encode(std::string_view bytes) {
  // Four characters per started group of three bytes, padding included: 5 bytes give 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

bool base64Decode(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  // Padding characters are left out of the loop, so acc keeps only the bits of the last incomplete
  // group.
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.clear();
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  for (size_t i = 0; i < text.size() - pad; ++i) {
    char c = text[i];
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (v < 0) return false;
    acc = acc << 6 | uint32_t(v);
    if (i % 4 == 3) {
      out.push_back(char(acc >> 16));
      out.push_back(char(acc >> 8));
      out.push_back(char(acc));
      acc = 0;
    }
  }
  // Two data characters hold 12 bits, of which the top 8 are the byte. With one pad, three
  // characters hold 18 bits, giving two bytes.
  if (pad == 2) out.push_back(char(acc >> 4));
  if (pad == 1) {
    out.push_back(char(acc >> 10));
    out.push_back(char(acc >> 2));
  }
  return true;
}

json exchangeSummary(const Exchange& e) {
  json j;
  j["id"] = e.id;
  j["tunnel"] = e.conn.tunnel;
  j["time"] = rfc3339Millis(e.start.wall);
  j["method"] = e.request ? e.request->method : "";
  j["path"] = e.request ? e.request->path : "";
  j["status"] = e.response ? json(e.response->status) : json(nullptr);
  // Integer division first drops the nanoseconds: 1234567 ns gives 1234 µs, written as 1.234.
  j["duration_ms"] = double(e.duration / 1000) / 1000.0;
  j["request_bytes"] = e.request ? e.request->body.size : 0;
  j["response_bytes"] = e.response ? e.response->body.size : 0;
  // 0 means no replay and is written as null, like a missing status.
  j["replay_of"] = e.replayOf ? json(e.replayOf) : json(nullptr);
  return j;
}

json exchangeDetail(const Exchange& e) {
  json j = exchangeSummary(e);
  j["connection"] = {{"id", e.conn.id},
                     {"remote_address", e.conn.originAddress},
                     {"remote_port", e.conn.originPort}};
  if (e.request) {
    const CapturedRequest& r = *e.request;
    json req = {{"method", r.method},
                {"target", r.target},
                {"http_version", httpVersion(r.versionMajor, r.versionMinor)},
                {"headers", headerPairs(r.headers)}};
    req.update(bodyJson(r.body));
    j["request"] = std::move(req);
  } else {
    j["request"] = nullptr;
  }
  if (e.response) {
    const CapturedResponse& r = *e.response;
    json resp = {{"status", r.status},
                 {"reason", r.reason},
                 {"http_version", httpVersion(r.versionMajor, r.versionMinor)},
                 {"headers", headerPairs(r.headers)}};
    resp.update(bodyJson(r.body));
    j["response"] = std::move(resp);
  } else {
    j["response"] = nullptr;
  }
  return j;
}

std::string dumpJson(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace quarvel
