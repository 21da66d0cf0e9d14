/*
 * Performs one HTTP or HTTPS GET with libcurl and streams the body into the caller's sink.
 * newRequest configures the easy handle with redirects, a timeout and receive as its write
 * callback. receive shares a Transfer with downloadTo, refuses any body whose status is not 200,
 * and records the sink's error. After cleanup, downloadTo turns that record and curl's result into
 * one Error.
 */
#include "update/download.h"

#include <curl/curl.h>

#include "api/cloexec_socket.h"

namespace quarvel {
namespace {

constexpr long kMaxRedirects = 10;

struct Transfer {
  CURL* curl = nullptr;
  const ByteSink* sink = nullptr;
  Error copyErr;
  bool otherStatus = false;
};

// Returning 0 instead of the bytes given makes curl abort the transfer; the flags set beforehand
// tell downloadTo why. The status is checked again for each piece before it is handed on.
size_t receive(char* ptr, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {  // only a 200's body is wanted; stop before reading any other
    t->otherStatus = true;
    return 0;
  }
  if (Error e = (*t->sink)(std::string_view(ptr, size * n)); !e.ok()) {
    t->copyErr = e;
    return 0;
  }
  return size * n;
}

CURL* newRequest(const std::string& url, long timeoutMs, Transfer& t, char* errbuf) {
  // The function-local static runs curl_global_init once, on the first request. If that call
  // failed, every later request fails too.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  CURL* curl = initialised ? curl_easy_init() : nullptr;
  if (!curl) return nullptr;
  t.curl = curl;
  openSocketsCloseOnExec(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  // Only http and https are allowed, both for the first URL and for every redirect.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  // Curl then uses no signals for its timeouts, as libcurl requires of programs that call it from
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receive);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Curl copies string options, so the temporary may be destroyed once the call returns.
  curl_easy_setopt(curl, CURLOPT_USERAGENT, (std::string("quarvel/") + QUARVEL_VERSION).c_str());
  return curl;
}

}  // namespace

Error downloadTo(const std::string& url, const ByteSink& sink, long timeoutMs) {
  Transfer t;
  t.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* curl = newRequest(url, timeoutMs, t, errbuf);
  if (!curl) return Error::msg("cannot create HTTP request");
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);

  // A sink error comes first, then a status other than 200 (even when curl only reported the abort
  // it caused), then any transfer error. A transfer error uses curl's detailed message when it
  // wrote one.
  if (!t.copyErr.ok()) return t.copyErr;
  if (t.otherStatus || (rc == CURLE_OK && status != 200)) {
    return Error::msg("HTTP " + std::to_string(status) + " for " + url);
  }
  if (rc != CURLE_OK) {
    return Error::msg("Get \"" + url + "\": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
  return {};
}

}  // namespace quarvel
