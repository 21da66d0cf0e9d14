/*
 * Tests stageBinary. It downloads an asset from a base URL, then the SHA256SUMS list, and compares
 * the asset's SHA-256 with the list entry, ignoring case. It then hands back a 0755 hidden staging
 * file in the target directory, and on every failing case shown the directory stays empty. The
 * fake API gives fixed answers for the checksum and HTTP error cases. ReleaseServer, an httplib
 * app, adds redirects, a redirect loop and a trickling body, for downloadTo's error rules and
 * stageBinary's time limit.
 */
#include "update/stage.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "fake_api.h"
#include "support/http_app.h"
#include "support/process.h"
#include "support/unprivileged.h"
#include "update/update_support.h"

namespace {

using updatetest::filesIn;
using namespace std::chrono_literals;

const std::string kAsset = "quarvel-linux-amd64";
// Bigger than one write and one hash read; its SHA-256 is the published test vector.
const std::string kBody(1000000, 'a');
const std::string kSum = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// The cast to unsigned char keeps toupper defined for every char value.
std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class StageBinary : public ::testing::Test {
 protected:
  std::string base() const { return api.baseUrl() + "/downloads/agent"; }
  // Every file is served as application/octet-stream, the checksum list included.
  void serve(const std::string& file, int status, const std::string& body) {
    devservice::Answer a;
    a.status = status;
    a.body = body;
    a.contentType = "application/octet-stream";
    api.on("GET", "/downloads/agent/" + file, a);
  }

  devservice::FakeApi api;
  testsupport::TempDir dir;
};

TEST_F(StageBinary, VerifiesBeforeHandingOverAndLeavesNothingOnFailure) {
  struct Case {
    const char* what;
    int assetStatus;
    int listStatus;
    std::string list;
    std::string wantErr;  // empty: staged
  };
  const std::string url = base();
  // Only the first two cases stage. The tampered case publishes a different well-formed sum. The
  // .gz entry shows that a near name counts as no entry. A 404 on either file is reported with the
  // full URL that failed.
  const Case cases[] = {
      {"matching", 200, 200, kSum + "  " + kAsset + "\n", ""},
      {"upper-case published sum", 200, 200, upper(kSum) + "  " + kAsset + "\n", ""},
      {"tampered asset", 200, 200,
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  " + kAsset + "\n",
       "checksum mismatch — update aborted"},
      {"list without the asset", 200, 200, kSum + "  " + kAsset + ".gz\n",
       "checksum unavailable: no entry for " + kAsset},
      {"list missing", 200, 404, "", "checksum unavailable: HTTP 404 for " + url + "/SHA256SUMS"},
      {"asset missing", 404, 200, kSum + "  " + kAsset + "\n",
       "download failed: HTTP 404 for " + url + "/" + kAsset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    api.clearRequests();
    serve(kAsset, c.assetStatus, c.assetStatus == 200 ? kBody : "not found");
    serve("SHA256SUMS", c.listStatus, c.list);

    std::string staged;
    quarvel::Error e = quarvel::stageBinary(base(), kAsset, dir.path(), staged);
    // After each call the directory must hold nothing on error and exactly the staged file on
    // success. That file is removed so the next case starts empty.
    std::vector<std::string> left = filesIn(dir.path());
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.text(), c.wantErr);
      // Download and checksum failures must not count as permission errors; that flag is for
      // filesystem denials.
      EXPECT_FALSE(e.isPermission());
      EXPECT_TRUE(left.empty()) << left.front();
      continue;
    }
    ASSERT_TRUE(e.ok()) << e.text();
    ASSERT_EQ(left.size(), 1u);
    // rfind with position 0 only matches at the start, so this checks the staging prefix.
    EXPECT_EQ(left[0].rfind(".quarvel-update-", 0), 0u) << left[0];
    EXPECT_EQ(staged, dir.file(left[0]));
    EXPECT_EQ(testsupport::fileMode(staged), 0755);
    EXPECT_EQ(testsupport::readFile(staged), kBody);
    std::remove(staged.c_str());
  }
}

// The asset must be fetched first, then the list, both as plain GETs without Authorization or
// X-Quarvel-Key headers.
TEST_F(StageBinary, FetchesTheListOnlyAfterTheAssetWithPlainRequests) {
  serve(kAsset, 200, kBody);
  serve("SHA256SUMS", 200, kSum + "  " + kAsset + "\n");
  std::string staged;
  ASSERT_TRUE(quarvel::stageBinary(base(), kAsset, dir.path(), staged).ok());
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/downloads/agent/" + kAsset);
  EXPECT_EQ(reqs[1].path, "/downloads/agent/SHA256SUMS");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_FALSE(r.hasHeader("Authorization"));
    EXPECT_FALSE(r.hasHeader("X-Quarvel-Key"));
  }

  // A failed download never asks for the list.
  api.clearRequests();
  // A 500 on the asset makes stageBinary fail before the list is requested.
  serve(kAsset, 500, "");
  EXPECT_FALSE(quarvel::stageBinary(base(), kAsset, dir.path(), staged).ok());
  EXPECT_TRUE(api.requests("GET", "/downloads/agent/SHA256SUMS").empty());
}

// Runs in a child with root dropped, because root could write into a 0555 directory anyway. The
// empty request list shows that opening the staging file comes before any download.
TEST_F(StageBinary, UnwritableDirectoryIsAPlainPermissionError) {
  std::string ro = dir.file("ro");
  ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
  chmod(dir.path().c_str(), 0755);  // reachable for the unprivileged child
  auto got = testsupport::runUnprivileged([&] {
    std::string staged;
    quarvel::Error e = quarvel::stageBinary(base(), kAsset, ro, staged);
    return std::string(e.isPermission() ? "permission " : "other ") + e.text();
  });
  // Skips when privileges cannot be dropped, so the permission check cannot run here.
  if (!got) GTEST_SKIP() << "cannot drop root privileges here";
  EXPECT_EQ(got->rfind("permission open " + ro + "/.quarvel-update-", 0), 0u) << *got;
  EXPECT_NE(got->find(": Permission denied"), std::string::npos) << *got;
  EXPECT_TRUE(filesIn(ro).empty());
  EXPECT_TRUE(api.requests().empty());
}

// Answers that the fake control API cannot give: redirects and a body that trickles.
class ReleaseServer {
 public:
  ReleaseServer() {
    srv_.http.Get("/moved/(.*)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect("/downloads/agent/" + req.matches[1].str());
    });
    srv_.http.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    srv_.http.Get("/downloads/agent/" + kAsset, [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kBody, "application/octet-stream");
    });
    srv_.http.Get("/downloads/agent/SHA256SUMS", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kSum + "  " + kAsset + "\n", "text/plain");
    });
    srv_.http.Get("/slow/" + kAsset, [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        // offset counts the bytes already sent, so the body ends after 1001 bytes, roughly 50 s,
        // or earlier once the destructor sets stopping_.
        if (stopping_ || offset > 1000) return false;  // bounded even if nobody hangs up
        sink.write("x", 1);
        std::this_thread::sleep_for(50ms);
        return true;
      });
    });
    port_ = srv_.start();
  }
  // stopping_ is set before stop so a provider that is still running ends at its next call.
  ~ReleaseServer() {
    stopping_ = true;
    srv_.stop();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  testsupport::HttpApp srv_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
};

TEST(StageBinaryTransfer, FollowsRedirects) {
  ReleaseServer srv;
  testsupport::TempDir dir;
  std::string staged;
  // With base /moved, both the asset and the checksum list arrive through one redirect each.
  quarvel::Error e = quarvel::stageBinary(srv.url("/moved"), kAsset, dir.path(), staged);
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(testsupport::readFile(staged), kBody);

  std::string body;
  // Since /loop only ever redirects to itself, downloadTo must fail with the URL and the word
  // redirect in its error.
  e = quarvel::downloadTo(srv.url("/loop"), [&](std::string_view p) {
    body.append(p);
    return quarvel::Error();
  });
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.text().rfind("Get \"" + srv.url("/loop") + "\": ", 0), 0u) << e.text();
  EXPECT_NE(e.text().find("redirect"), std::string::npos) << e.text();
}

// The sink's first error ends the transfer after one piece and comes back unchanged as the result.
TEST(StageBinaryTransfer, CopyErrorStopsTheTransferAndIsTheResult) {
  ReleaseServer srv;
  int pieces = 0;
  quarvel::Error e = quarvel::downloadTo(srv.url("/downloads/agent/" + kAsset), [&](std::string_view) {
    ++pieces;
    return quarvel::Error::msg("write: no space left on device");
  });
  EXPECT_EQ(e.text(), "write: no space left on device");
  EXPECT_EQ(pieces, 1);
}

TEST(StageBinaryTransfer, TimeLimitCutsASlowBody) {
  ReleaseServer srv;
  testsupport::TempDir dir;
  std::string staged;
  // The fifth argument is the time limit, and the trickling body cannot finish within it. The
  // error must name the asset URL and a time-out, and no partial file may remain.
  quarvel::Error e = quarvel::stageBinary(srv.url("/slow"), kAsset, dir.path(), staged, 1000);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.text().rfind("download failed: Get \"" + srv.url("/slow/" + kAsset) + "\": ", 0), 0u) << e.text();
  EXPECT_NE(e.text().find("timed out"), std::string::npos) << e.text();
  EXPECT_TRUE(filesIn(dir.path()).empty());
}

}  // namespace
