/*
 * Tests loadConfig and configDir against a temporary HOME. The three QUARVEL_ variables are
 * cleared for each test, and EnvScope puts every changed variable back afterwards. The cases cover
 * default values, environment overrides, how the authtoken line is found in quarvel.yml, an
 * unreadable file, a missing or empty HOME, and how HOME is joined to the directory name.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "support/process.h"

namespace quarvel {
namespace {

using testsupport::TempDir;
using testsupport::writeFile;

// Sets environment variables for one test and puts the old values back afterwards.
class EnvScope {
 public:
  void set(const char* name, std::optional<std::string> value) {
    // Only the first set of a name records the old value, so after several sets the destructor
    // still restores the value from before the test.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // nullopt records that the variable was absent, so the destructor unsets it rather than
      // leaving it set to an empty string.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class LoadConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", tmp.path());
    for (const char* v : {"QUARVEL_API", "QUARVEL_SSH_HOST", "QUARVEL_AUTHTOKEN"}) env.set(v, std::nullopt);
    // The config directory is made before each test so that yml() can be written at once.
    mkdir(tmp.file(".quarvel").c_str(), 0700);
  }
  std::string yml() const { return tmp.file(".quarvel/quarvel.yml"); }
  TempDir tmp;
  EnvScope env;
};

TEST_F(LoadConfig, DefaultsAndEnvironment) {
  Config c = loadConfig();
  EXPECT_EQ(c.api, kDefaultAPI);
  EXPECT_EQ(c.sshHost, kDefaultSSHHost);
  EXPECT_EQ(c.dir, tmp.file(".quarvel"));
  EXPECT_EQ(c.token, "");

  // Three rules show here: an empty API variable falls back to the default, the SSH host is taken
  // as is with its spaces, and a token from the environment wins over the file.
  env.set("QUARVEL_API", "");  // empty counts as unset
  env.set("QUARVEL_SSH_HOST", " me@gw:2222 ");
  env.set("QUARVEL_AUTHTOKEN", "from-env");
  writeFile(yml(), "authtoken: from-file\n");
  c = loadConfig();
  EXPECT_EQ(c.api, kDefaultAPI);
  EXPECT_EQ(c.sshHost, " me@gw:2222 ");  // used unchanged
  EXPECT_EQ(c.token, "from-env");

  env.set("QUARVEL_API", "http://127.0.0.1:9/");
  // An empty token variable counts as unset, so the token from the file is used.
  env.set("QUARVEL_AUTHTOKEN", "");
  c = loadConfig();
  EXPECT_EQ(c.api, "http://127.0.0.1:9/");
  EXPECT_EQ(c.token, "from-file");
}

TEST_F(LoadConfig, FindsTheFirstAuthtokenLine) {
  struct Case {
    const char* content;
    const char* token;
  };
  // A match is a line whose key, after any leading white space (Unicode included), is exactly
  // lowercase authtoken. Its value is trimmed but keeps quotes and #. Only the first such line
  // counts, so an empty first value gives "" even when a later line has a token.
  for (const Case& c : {
           Case{"version: 3\nagent:\n  authtoken: abc\n", "abc"},
           Case{"version: 3\r\nagent:\r\n  authtoken: abc\r\n", "abc"},
           Case{"authtoken:abc", "abc"},
           Case{"authtoken: a b # not a comment", "a b # not a comment"},
           Case{"authtoken: \"quoted\"", "\"quoted\""},
           Case{"authtoken: 'quoted'", "'quoted'"},
           Case{"x:\n    y:\n\t\tauthtoken: \t deep \t\n", "deep"},
           Case{"\xc2\xa0" "authtoken:\xe2\x80\x83" "wide\xc2\xa0", "wide"},  // Unicode white space
           Case{"Authtoken: upper\n#authtoken: hash\ntoken: t\n", ""},
           Case{"note\rauthtoken: cr-only", ""},  // a lone CR does not end a line
           Case{"authtoken:\nauthtoken: second\n", ""},
           Case{"", ""},
       }) {
    writeFile(yml(), c.content);
    EXPECT_EQ(loadConfig().token, c.token) << testing::PrintToString(std::string(c.content));
  }
}

TEST_F(LoadConfig, UnreadableFileGivesNoToken) {
  // Reading fails on a directory, and that gives an empty token rather than an error.
  mkdir(yml().c_str(), 0700);  // a directory where the file should be
  EXPECT_EQ(loadConfig().token, "");
}

TEST_F(LoadConfig, WithoutHomeTheDirectoryIsRelative) {
  // Both an unset and an empty HOME give the relative directory ".quarvel".
  for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    env.set("HOME", home);
    EXPECT_EQ(configDir(), ".quarvel");
  }
  writeFile(yml(), "authtoken: here\n");
  std::filesystem::path cwd = std::filesystem::current_path();
  // The working directory is moved into tmp so that the relative path finds the file, and it is
  // moved back before the checks.
  std::filesystem::current_path(tmp.path());
  Config c = loadConfig();
  std::filesystem::current_path(cwd);
  EXPECT_EQ(c.dir, ".quarvel");
  EXPECT_EQ(c.token, "here");
}

TEST_F(LoadConfig, HomeIsJoinedWithoutRedundantSeparators) {
  // Repeated and trailing slashes are collapsed, so "//srv//home/" becomes "/srv/home/.quarvel".
  env.set("HOME", "//srv//home/");
  EXPECT_EQ(configDir(), "/srv/home/.quarvel");
}

}  // namespace
}  // namespace quarvel
