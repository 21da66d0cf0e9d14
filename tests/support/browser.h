#pragma once
// Headless Chromium driven over its DevTools pipe: open a page, run script in it, wait for a
// condition, take a screenshot. Every call is bounded by a time limit.
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "support/process.h"

namespace testsupport {

class Browser {
 public:
  explicit Browser(const std::string& url);
  ~Browser();  // closes the browser and reaps it, killing its process group if it lingers
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Whether the page is open and attached; why not otherwise.
  bool ok() const { return !session_.empty(); }
  const std::string& error() const { return error_; }

  // The value of a script expression (promises awaited); a discarded value when it threw or
  // there was no answer in time.
  nlohmann::json evaluate(const std::string& expression, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Evaluates the expression every 50 ms until it is true; false at the limit.
  bool waitFor(const std::string& expression, std::chrono::milliseconds limit);
  // The viewport as a PNG file; false when the browser gave none.
  bool screenshot(const std::string& path);

 private:
  // Sends one command and returns its result, skipping the events in between.
  nlohmann::json command(const std::string& method, const nlohmann::json& params, bool onPage,
                         std::chrono::milliseconds limit);
  bool readMessage(std::string& message, std::chrono::steady_clock::time_point deadline);

  TempDir profile_;
  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  int nextId_ = 1;
  std::string pending_;
  std::string session_;
  std::string error_;
};

}  // namespace testsupport
