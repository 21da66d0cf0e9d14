/*
 * Runs the quarvel binary as a child process with a throwaway HOME and checks its exit status,
 * standard output and standard error. The cases are malformed command lines, a rejected
 * --host-header value and a missing authtoken. Output is compared byte for byte, terminal colour
 * escapes included, so any change to the wording or colours of these messages has to be made here
 * as well.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"

namespace {

using testsupport::runQuarvel;
using testsupport::TempDir;

// The exact text every malformed command line must print on standard output; in those cases
// standard error stays empty and the status is 1.
const char* const kUsage =
    "quarvel — put localhost on the internet\n"
    "\n"
    "Usage:\n"
    "  quarvel                                  bring this device's endpoints online\n"
    "  quarvel select                           choose which endpoints run on this device\n"
    "  quarvel config add-authtoken <token>     save your authtoken\n"
    "  quarvel http <port> [--host=HOST]        tunnel a local port\n"
    "  quarvel http <port> --endpoint=<slug>    bind a reserved endpoint\n"
    "  quarvel --url=http://localhost:3000      tunnel parsed from a URL\n"
    "  quarvel --version                        print agent version\n"
    "\n"
    "Flags:\n"
    "  --host=HOST                local address to forward to (default localhost)\n"
    "  --host-header=rewrite|NAME Host header sent upstream\n"
    "  --endpoint=<slug>          bind a reserved endpoint\n"
    "\n"
    "Docs: https://quarvel.dev/docs\n";

bool isEmptyDir(const std::string& path) { return std::filesystem::is_empty(path); }

TEST(Binary, EveryUsagePathPrintsTheUsageAndExitsOne) {
  TempDir home;
  // Each case breaks one rule: the help spellings, extra or misplaced words, a missing port, port
  // 0 or 65536, a port with trailing letters, a URL without port or host, an unknown subcommand, a
  // flag with the wrong case, and a missing, empty or misspelt token command. QUARVEL_AUTHTOKEN is
  // set, so a missing token is never what causes the exit.
  std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"-h"}, {"help", "http", "3000"}, {"http", "3000", "--version"}, {"http"}, {"http", "0"},
      {"http", "65536"}, {"http", "3000x"}, {"http", "--host=x"}, {"--url=:3000"}, {"--url=http://"},
      {"select", "config"}, {"--Host=x"}, {"config"}, {"config", "add-authtoken"}, {"config", "add-authtoken", ""},
      {"config", "set-authtoken", "tok"},
  };
  for (const auto& args : cases) {
    auto r = runQuarvel(args, {{"HOME", home.path()}, {"QUARVEL_AUTHTOKEN", "tok"}});
    EXPECT_EQ(r.status, 1) << testing::PrintToString(args);
    EXPECT_EQ(r.out, kUsage) << testing::PrintToString(args);
    EXPECT_EQ(r.err, "") << testing::PrintToString(args);
  }
  // No usage path may write under HOME. For example, config add-authtoken with an empty token must
  // not create the config directory.
  EXPECT_TRUE(isEmptyDir(home.path()));
}

TEST(Binary, RejectedHostHeaderPrintsTwoLinesEvenInModeAll) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    const char* quoted;
  };
  // The second case shows that the host-header error is reported ahead of the unknown --nope flag.
  // The third holds an ESC and a BEL byte, which the message quotes as \x1b and \a, so raw control
  // bytes never reach the terminal.
  for (const Case& c : {Case{{"--host-header=bad_name"}, "\"bad_name\""},
                        Case{{"http", "3000", "--host-header=a:b:80", "--nope"}, "\"a:b:80\""},
                        Case{{"--host-header=\x1b]0;x\x07"}, "\"\\x1b]0;x\\a\""}}) {
    auto r = runQuarvel(c.args, {{"HOME", home.path()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string("\033[38;5;203mInvalid --host-header:\033[0m ") + c.quoted +
                         "\nExpected 'rewrite', or a hostname with an optional port (e.g. myapp.test or "
                         "myapp.test:8080).\n");
  }
}

TEST(Binary, WithoutATokenItExplainsHowToConnect) {
  TempDir home;
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"http", "3000"}}) {
    // Both links in the expected text are built from QUARVEL_API as given. An empty
    // QUARVEL_AUTHTOKEN counts as no token, both for the bare command and for http 3000.
    auto r = runQuarvel(args, {{"HOME", home.path()}, {"QUARVEL_API", "http://127.0.0.1:9"}, {"QUARVEL_AUTHTOKEN", ""}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "\n"
              "\033[38;5;203mNo authtoken configured.\033[0m\n"
              "\n"
              "Connect this agent to your quarvel account:\n"
              "\n"
              "  1. Sign up (free):        \033[38;5;44mhttp://127.0.0.1:9/register\033[0m\n"
              "  2. Copy your authtoken:   \033[38;5;44mhttp://127.0.0.1:9/dashboard/authtoken\033[0m\n"
              "  3. Save it here:          \033[38;5;222mquarvel config add-authtoken <YOUR_TOKEN>\033[0m\n"
              "\n");
  }
}

}  // namespace
