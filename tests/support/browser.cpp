/*
 * Drives a headless Chromium for tests through its remote-debugging pipe. The constructor starts
 * the browser with a command pipe on its fd 3 and an answer pipe on its fd 4, finds the page the
 * URL opened, attaches to it and waits for it to load. It records any failure in error_ and leaves
 * session_ empty. command writes one NUL-ended JSON message with a fresh id, then reads messages
 * through readMessage until the answer with that id arrives. evaluate, waitFor and screenshot are
 * page commands built on command and fail at once without a session. The destructor asks the
 * browser to close, then kills its whole process group.
 */
#include "support/browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "inspect/exchange_json.h"

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// If nothing is at this path, execv fails and the child exits with 127; the constructor then finds
// no page target within 20 s.
const char* const kChromium = "/usr/bin/chromium";

// Retries after EINTR and returns false on an error or a zero-byte write, so a partial message is
// never reported as sent.
bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

Browser::Browser(const std::string& url) {
  // Chromium reads commands from its fd 3 and writes answers to its fd 4, each ended by a NUL.
  int down[2], up[2];
  // Both pipes are close-on-exec, so only the dup2 copies at fds 3 and 4, which do not carry the
  // flag, reach the browser.
  if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  std::vector<std::string> argv = {kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                   "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                   "--disable-sync", "--remote-debugging-pipe", "--window-size=1280,800",
                                   "--user-data-dir=" + profile_.file("profile"), url};
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // HOME points into the temporary profile, so the browser writes nothing under the user's own
  // home.
  std::string home = "HOME=" + profile_.path();
  std::string logPath = profile_.file("stderr");

  pid_ = fork();
  if (pid_ == 0) {
    // The child becomes its own group leader with a group id equal to pid_, which lets kill(-pid_)
    // in the destructor reach the browser and every helper it starts.
    setpgid(0, 0);  // the browser's helpers stay in its group, so they can be ended with it
    int in = open("/dev/null", O_RDONLY);
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(log, 1);
    dup2(log, 2);
    dup2(down[0], 3);
    dup2(up[1], 4);
    putenv(home.data());
    execv(cargv[0], cargv.data());
    // _exit skips the parent's atexit handlers and stream flushes that the forked child inherited.
    _exit(127);
  }
  // Closing the parent's copy of the browser's write end lets read return 0 once the browser
  // exits, so readMessage stops early instead of running to its deadline.
  close(down[0]);
  close(up[1]);
  toBrowser_ = down[1];
  fromBrowser_ = up[0];
  if (pid_ < 0) {
    error_ = "fork failed";
    return;
  }

  // The page the URL opened, attached in flat mode so that commands name its session.
  std::string target;
  // Asks every 100 ms for up to 20 s, at browser level because no session exists yet. If several
  // page targets are listed, the last one wins.
  for (auto deadline = std::chrono::steady_clock::now() + 20s; target.empty() && std::chrono::steady_clock::now() < deadline;) {
    nlohmann::json targets = command("Target.getTargets", nlohmann::json::object(), false, 5s);
    if (targets.is_object()) {
      for (const auto& t : targets.value("targetInfos", nlohmann::json::array())) {
        if (t.value("type", "") == "page") target = t.value("targetId", "");
      }
    }
    if (target.empty()) std::this_thread::sleep_for(100ms);
  }
  if (target.empty()) {
    error_ = "no page target";
    return;
  }
  // flatten makes the browser return a sessionId that later page commands carry in their own
  // "sessionId" field.
  nlohmann::json attached = command("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, false, 5s);
  if (!attached.is_object() || !attached.contains("sessionId")) {
    error_ = "attach failed";
    return;
  }
  session_ = attached["sessionId"].get<std::string>();
  // Clearing the session makes every later page command return discarded at once.
  if (!waitFor("document.readyState === 'complete'", 20s)) {
    error_ = "page did not load";
    session_.clear();
  }
}

Browser::~Browser() {
  if (pid_ <= 0) return;
  // Waits up to 50 × 100 ms = 5 s for the browser to exit after Browser.close. In either case the
  // whole group is then killed, and a browser still running is reaped with a blocking waitpid.
  if (toBrowser_ >= 0) command("Browser.close", nlohmann::json::object(), false, 2s);
  if (toBrowser_ >= 0) close(toBrowser_);
  if (fromBrowser_ >= 0) close(fromBrowser_);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      kill(-pid_, SIGKILL);  // helpers that outlive the browser
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

// Returns null when the result has no "value" field, for example for undefined. It returns
// discarded when the command fails or the script throws.
nlohmann::json Browser::evaluate(const std::string& expression, std::chrono::milliseconds limit) {
  nlohmann::json r = command("Runtime.evaluate",
                             {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, true, limit);
  if (!r.is_object() || r.contains("exceptionDetails") || !r.contains("result")) return nlohmann::json(nlohmann::json::value_t::discarded);
  return r["result"].value("value", nlohmann::json());
}

// Each try has its own 5 s limit, so a slow evaluation can run past the deadline. Because the
// deadline is checked only after a try, even a zero limit gets one evaluation.
bool Browser::waitFor(const std::string& expression, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    nlohmann::json v = evaluate(expression, 5s);
    if (v.is_boolean() && v.get<bool>()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

bool Browser::screenshot(const std::string& path) {
  nlohmann::json r = command("Page.captureScreenshot", {{"format", "png"}}, true, 20s);
  std::string png;
  if (!r.is_object() || !quarvel::base64Decode(r.value("data", ""), png) || png.empty()) return false;
  writeFile(path, png);
  return true;
}

// Ids only grow, so a late answer to an earlier command that timed out is recognised by its id and
// skipped.
nlohmann::json Browser::command(const std::string& method, const nlohmann::json& params, bool onPage,
                                std::chrono::milliseconds limit) {
  const nlohmann::json failed(nlohmann::json::value_t::discarded);
  if (onPage && session_.empty()) return failed;
  int id = nextId_++;
  nlohmann::json msg = {{"id", id}, {"method", method}, {"params", params}};
  if (onPage) msg["sessionId"] = session_;
  if (!writeAll(toBrowser_, msg.dump() + std::string(1, '\0'))) return failed;
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  while (readMessage(text, deadline)) {
    nlohmann::json answer = nlohmann::json::parse(text, nullptr, false);
    if (!answer.is_object() || answer.value("id", -1) != id) continue;  // an event or an earlier answer
    // An answer that carries "error" instead of "result" counts as failed.
    return answer.contains("result") ? answer["result"] : failed;
  }
  return failed;
}

// pending_ keeps every byte after the first NUL for the next call. The method returns false on a
// timeout, a poll or read error, or end of file.
bool Browser::readMessage(std::string& message, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    size_t end = pending_.find('\0');
    if (end != std::string::npos) {
      message = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    // The cast truncates, so less than 1 ms left counts as already expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fromBrowser_, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = read(fromBrowser_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, size_t(n));
  }
}

}  // namespace testsupport
