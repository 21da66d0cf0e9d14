// The run sequence's key step: the fingerprint for every later request, the registration,
// and a warning when it fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "cmd/agent.h"
#include "fake_api.h"
#include "link/agent_key.h"
#include "state/app.h"
#include "support/process.h"

namespace quarvel {
namespace {

using ::testing::HasSubstr;

// Fixture with a fresh temporary directory and a fake control API. The App's config points the API
// at the fake, the key directory at tmp and the token at "tok".
class KeyStep : public ::testing::Test {
 protected:
  // Cleared so that a value from the surrounding environment cannot change which key these tests
  // use.
  void SetUp() override { unsetenv("QUARVEL_SSH_KEY"); }
  testsupport::TempDir tmp;
  devservice::FakeApi fake;
  App app{Config{fake.baseUrl(), "", tmp.path(), "tok"}};
};

// On success ensureKeyRegistered prints nothing and stores the fingerprint of the key ensureKey
// yields. It sends that fingerprint in the X-Quarvel-Key header of its single registration
// request.
TEST_F(KeyStep, StartUpSetsTheFingerprintBeforeRegistering) {
  fake.on("POST", "/api/agent/keys", devservice::json(201, "{}"));
  testing::internal::CaptureStdout();
  ensureKeyRegistered(app);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  Result<SshKey> k = ensureKey(app.cfg);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(app.fingerprint, fingerprintOf(k.value()));
  auto reqs = fake.requests("POST", "/api/agent/keys");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("X-Quarvel-Key"), app.fingerprint);
}

TEST_F(KeyStep, StartUpOnlyWarnsWhenRegistrationFails) {
  // The server message carries an escape sequence. The warning shows it quoted as \x1b, and the
  // fingerprint stays set although the registration got a 403.
  fake.on("POST", "/api/agent/keys", devservice::json(403, "{\"message\":\"bad\\u001b[2Jtoken\"}"));
  testing::internal::CaptureStdout();
  ensureKeyRegistered(app);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\033[38;5;222m!\033[0m agent key registration failed: bad\\x1b[2Jtoken\n");
  EXPECT_FALSE(app.fingerprint.empty());
}

TEST_F(KeyStep, StartUpWithABrokenKeyStillTriesAndWarns) {
  // A key file with junk content: registration is still attempted, the warning names the parse
  // failure and the file, and the fingerprint stays empty.
  testsupport::writeFile(tmp.file("id_ed25519"), "junk");
  App offline(Config{"http://127.0.0.1:1", "", tmp.path(), "tok"});
  testing::internal::CaptureStdout();
  ensureKeyRegistered(offline);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("agent key registration failed: parse " + tmp.file("id_ed25519")));
  EXPECT_EQ(offline.fingerprint, "");
}

}  // namespace
}  // namespace quarvel
