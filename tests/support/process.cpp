/*
 * Implements the process and file helpers. TempDir makes a directory and removes it. Child forks a
 * program whose output goes into files of its own TempDir, which out() and err() read back. wait()
 * polls for the exit, and a Child that is still unreaped at destruction is killed. runToEnd
 * combines these into a RunResult for runQuarvel, runShell and versionOf.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

TempDir::TempDir() {
  char tmpl[] = "/tmp/quarvel-test-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so tmpl then holds the created path.
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

int fileMode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  // Keeps the permission, setuid, setgid and sticky bits, e.g. st_mode 0100600 gives 0600.
  return st.st_mode & 07777;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& cwd) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    // A name given in env replaces the inherited variable rather than appearing twice.
    if (name.rfind("QUARVEL_", 0) == 0 || env.count(name)) continue;
    envs.push_back(kv);
  }
  for (const auto& [k, v] : env) {
    if (!v.empty()) envs.push_back(k + "=" + v);
  }
  // The argv and environment arrays are built before fork, so the child needs no allocation before
  // exec.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  std::string outPath = dir_.file("stdout"), errPath = dir_.file("stderr");

  pid_ = fork();
  if (pid_ == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    // A process group of its own lets callers signal the child together with everything it
    // started.
    setpgid(0, 0);
    // execve does no PATH search, so argv[0] must be a path to the executable; on failure the
    // child exits with 127.
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
}

void Child::signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    // A zero timeout still polls once, which makes wait(0) a non-blocking check.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // E.g. exit(3) gives 3; death by a signal gives -1.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

std::string Child::out() const { return readFile(dir_.file("stdout")); }
std::string Child::err() const { return readFile(dir_.file("stderr")); }

bool Child::waitForOutput(const std::string& needle, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline, so output that arrived during the final sleep still counts.
  return out().find(needle) != std::string::npos;
}

namespace {

RunResult runToEnd(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   std::chrono::milliseconds timeout) {
  Child c(argv, env);
  RunResult r;
  auto st = c.wait(timeout);
  // -2 marks a time-out; the Child destructor kills the still-running process only after its
  // output has been read.
  r.status = st ? *st : -2;
  r.out = c.out();
  r.err = c.err();
  return r;
}

}  // namespace

RunResult runQuarvel(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     std::chrono::milliseconds timeout) {
  std::vector<std::string> argv = {QUARVEL_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return runToEnd(argv, env, timeout);
}

RunResult runShell(const std::string& script, const std::map<std::string, std::string>& env,
                   std::chrono::milliseconds timeout) {
  return runToEnd({"/bin/sh", "-c", script}, env, timeout);
}

std::string versionOf(const std::string& exe) { return runToEnd({exe, "--version"}, {}, std::chrono::seconds(10)).out; }

}  // namespace testsupport
