#pragma once
// Test helpers: temporary directories and child processes of the real binary.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under /tmp, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
// File mode bits (e.g. 0600), or -1 when the file is missing.
int fileMode(const std::string& path);

// A child process with its standard output and error in files. Standard input is /dev/null.
// The environment is the parent's, minus every QUARVEL_* variable, plus `env` (an empty
// value unsets the variable).
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& cwd = "");
  ~Child();  // kills (SIGKILL) and reaps the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig);
  // Exit status when it exited normally; -1 when killed by a signal; nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  std::string out() const;  // everything written to standard output so far
  std::string err() const;
  // Waits until standard output contains `needle`; false on time-out.
  bool waitForOutput(const std::string& needle, std::chrono::milliseconds timeout) const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Runs the binary to completion (bounded by timeout) and returns {status, stdout, stderr}.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult runQuarvel(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Runs a /bin/sh script the same way.
RunResult runShell(const std::string& script, const std::map<std::string, std::string>& env = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

// What an agent executable prints for --version ("quarvel 1.2.3\n"), empty when it did not run.
std::string versionOf(const std::string& exe);

}  // namespace testsupport
