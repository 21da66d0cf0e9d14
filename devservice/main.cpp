// quarvel-devservice: the local development service that stands in for the hosted control
// API, gateway and public URLs, so the agent can run for real on one machine.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "dev_service.h"

namespace {

constexpr const char* kUsage = R"(usage: quarvel-devservice [options]
  --state-dir DIR              database, token and gateway files (default .quarvel-dev)
  --api-port N                 control API port (default 8470)
  --ssh-port N                 SSH gateway port (default 2222)
  --address ADDR               control API and gateway on ADDR (default 127.0.0.1; the
                               gateway listens on 127.0.0.1 too)
  --front-port N               public URLs http://<name>.localhost:N (default 8080;
                               0: URLs point straight at the gateway's remote port)
  --token TOKEN                the accepted authtoken (default: kept in <state-dir>/token)
  --username NAME              account name shown by the agent
  --email ADDRESS              account e-mail shown by the agent
  --endpoint SLUG=[HOST:]PORT  reserve an endpoint (repeatable; kept in the database)
  --heartbeat-interval N       seconds between heartbeats (default 10)
  --latest-version VERSION     newest agent version announced to agents
  --release-dir DIR            files served under /downloads/agent/, which the script at
                               /install.sh installs from
)";

// At most five digits keeps stoi from overflowing before the range check: "65536" passes the digit
// test but fails v <= 65535. min is 0 only for --front-port, where 0 has its own meaning.
std::optional<int> parsePort(const std::string& s, int min) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  int v = std::stoi(s);
  return v >= min && v <= 65535 ? std::optional<int>(v) : std::nullopt;
}

// "slug=port" or "slug=host:port"; an IPv6 host goes in brackets.
std::optional<devservice::ReservedEndpoint> parseEndpoint(const std::string& s) {
  // colon is the last ':' in the whole string, so "db=[::1]:5432" splits before 5432. The colon >
  // eq test ignores a colon that sits only in the slug, and "web=8000" with no colon takes the
  // whole target as the port.
  size_t eq = s.find('='), colon = s.rfind(':');
  if (eq == std::string::npos) return std::nullopt;
  devservice::ReservedEndpoint e;
  e.slug = s.substr(0, eq);
  std::string target = s.substr(eq + 1), port = target;
  if (colon != std::string::npos && colon > eq) {
    e.localHost = s.substr(eq + 1, colon - eq - 1);
    port = s.substr(colon + 1);
    if (e.localHost.size() >= 2 && e.localHost.front() == '[' && e.localHost.back() == ']') {
      e.localHost = e.localHost.substr(1, e.localHost.size() - 2);
    }
  }
  auto p = parsePort(port, 1);
  if (!p) return std::nullopt;
  e.localPort = *p;
  return e;
}

// Applies one "--name value" option; false when it is unknown or its value is bad.
bool applyOption(const std::string& name, const std::string& value, devservice::DevServiceOptions& o) {
  // Writes the field only when the value parses, and reports whether it did.
  auto port = [&](int& field, int min) {
    auto p = parsePort(value, min);
    if (p) field = *p;
    return p.has_value();
  };
  if (name == "--state-dir") o.stateDir = value;
  else if (name == "--api-port") return port(o.apiPort, 1);
  else if (name == "--ssh-port") return port(o.sshPort, 1);
  else if (name == "--front-port") {
    // o.front is set before the port is checked; a bad value still makes parseArgs give up, so
    // this setting is then never used.
    o.front = value != "0";
    return port(o.frontPort, 0);
  }
  else if (name == "--address") o.address = value;
  else if (name == "--token") o.token = value;
  else if (name == "--username") o.account.username = value;
  else if (name == "--email") o.account.email = value;
  else if (name == "--heartbeat-interval") return port(o.heartbeatInterval, 1);
  else if (name == "--latest-version") o.latestVersion = value;
  else if (name == "--release-dir") o.releaseDir = value;
  else if (name == "--endpoint") {
    auto e = parseEndpoint(value);
    if (e) o.endpoints.push_back(*e);
    return e.has_value();
  } else return false;
  // Text options take any value except an empty one, e.g. "--token=" or a trailing "--token" with
  // nothing after it.
  return !value.empty();
}

std::optional<devservice::DevServiceOptions> parseArgs(int argc, char** argv) {
  devservice::DevServiceOptions o;
  o.stateDir = ".quarvel-dev";
  o.apiPort = 8470;
  o.sshPort = 2222;
  o.frontPort = 8080;
  for (int i = 1; i < argc; ++i) {
    // Both "--name=value" and "--name value" are accepted. In the second form the next argument is
    // taken as the value even if it starts with "--". given keeps the original spelling for the
    // error message.
    std::string given = argv[i], arg = given, value;
    size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    }
    if (!applyOption(arg, value, o)) {
      std::cerr << "quarvel-devservice: bad option " << given << "\n" << kUsage;
      return std::nullopt;
    }
  }
  return o;
}

// Each single quote closes the quote, adds an escaped quote and reopens it: it's becomes
// 'it'\''s', so the exported lines can be pasted into a POSIX shell as they are.
std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void printSettings(devservice::DevService& d, const devservice::DevServiceOptions& o) {
  std::string front = d.frontPort() ? "http://<endpoint-or-session>.localhost:" + std::to_string(d.frontPort())
                                    : "http://127.0.0.1:<remote port>";
  std::cout << "quarvel-devservice is running (state in " << o.stateDir << ")\n"
            << "  control API  " << d.apiUrl() << "\n"
            << "  gateway      " << d.sshHost() << "\n"
            << "  public URLs  " << front << "\n";
  // The install line appears only with --release-dir, since the script installs from the files
  // served there.
  if (!o.releaseDir.empty()) std::cout << "  install      curl -fsSL " << d.apiUrl() << "/install.sh | sh\n";
  std::cout << "\n"
            << "Point the agent at it:\n"
            << "export QUARVEL_API=" << shellQuoted(d.apiUrl()) << "\n"
            << "export QUARVEL_SSH_HOST=" << shellQuoted(d.sshHost()) << "\n"
            << "export QUARVEL_AUTHTOKEN=" << shellQuoted(d.token()) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  // Help is recognised only as the sole argument; "--help" among other options is reported as a
  // bad option.
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  auto opts = parseArgs(argc, argv);
  // Exit status 2 means bad arguments, 1 means the service could not start.
  if (!opts) return 2;
  // Every thread inherits this mask, so only sigwait below sees the stop signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A write to a closed socket then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  devservice::DevService service(*opts);
  if (quarvel::Error err = service.start(); !err.ok()) {
    std::cerr << "quarvel-devservice: " << err.text() << std::endl;
    return 1;
  }
  service.api().setRecording(false);
  printSettings(service, *opts);
  int sig = 0;
  // Blocks until SIGINT or SIGTERM. Because both are blocked, sigwait takes them instead of the
  // default action ending the process, so stop() always runs.
  sigwait(&stopSignals, &sig);
  service.stop();
  std::cout << "quarvel-devservice stopped" << std::endl;
  return 0;
}
