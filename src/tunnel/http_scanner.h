#pragma once
// Drives http_parser over one direction of a relayed connection, message after message, until
// the traffic stops being plain HTTP/1.x. The two sniffers build on it.
#include <http_parser.h>

#include <cstddef>

namespace quarvel {

class HttpScanner {
 public:
  HttpScanner(const HttpScanner&) = delete;
  HttpScanner& operator=(const HttpScanner&) = delete;

  // Parses one chunk; false once parsing has stopped for good.
  bool feed(const char* data, size_t len);
  // End of the stream.
  void finish();

 protected:
  // The subclass's callbacks find it through parser_.data.
  HttpScanner(http_parser_type type, const http_parser_settings& settings);
  ~HttpScanner() = default;

  // The stream ended or broke after a message head, before the end of that message (if it
  // was inside one at all).
  virtual void cutShort() = 0;
  // The stream broke: what came was not HTTP framing (a bad chunk, say).
  bool broken() const { return broken_; }

  // For callbacks: the rest of the stream is another protocol. Return the result from the
  // callback so the parser returns at once.
  int stopHere() {
    stopped_ = true;
    return -1;
  }

  http_parser parser_;

 private:
  void end();

  const http_parser_settings& settings_;
  bool stopped_ = false;
  bool broken_ = false;
};

// The callbacks' object behind a parser of an HttpScanner subclass.
template <class Scanner>
Scanner& scannerOf(http_parser* p) {
  return *static_cast<Scanner*>(static_cast<HttpScanner*>(p->data));
}

}  // namespace quarvel
