// The inspector's page in a real browser (headless Chromium), with traffic through the agent.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <future>

#include "inspect/inspect_fixture.h"

namespace inspecttest {
namespace {

using namespace std::chrono_literals;

const char* const kChromium = "/usr/bin/chromium";

// The DOM of the page after its scripts ran for a few seconds.
std::string renderedDom(const std::string& url) {
  testsupport::TempDir profile;
  testsupport::Child browser({kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                              "--disable-background-networking", "--disable-component-update", "--disable-sync",
                              "--user-data-dir=" + profile.file("profile"), "--timeout=5000", "--dump-dom", url},
                             {{"HOME", profile.path()}});
  EXPECT_EQ(browser.wait(60s), 0) << browser.err();
  return browser.out();
}

TEST(InspectorBrowser, ListsTheTrafficLiveAndShowsAJsonBody) {
  ASSERT_EQ(access(kChromium, X_OK), 0) << "scripts/install-deps.sh installs chromium";
  AgentRun run([](const RawService::Request& r) {
    return httpResponse(r.target == "/orders" ? 201 : 200, R"({"id":7,"state":"accepted"})",
                        "Content-Type: application/json\r\n");
  });
  ASSERT_TRUE(run.start()) << run.agent->out();
  std::string body = R"({"item":"lamp","quantity":2})";
  ASSERT_TRUE(run.viaFront("POST /orders HTTP/1.1\r\n" + run.frontHost() +
                           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)
                  .starts_with("HTTP/1.1 201"));

  httplib::Client api("127.0.0.1", run.inspectPort);
  auto listed = api.Get("/api/exchanges?limit=1");
  ASSERT_TRUE(listed && listed->status == 200);
  int id = nlohmann::json::parse(listed->body)["exchanges"][0]["id"];

  // More traffic while the page is open: it arrives through the page's event stream.
  auto page = std::async(std::launch::async, [&] { return renderedDom(run.inspectorUrl() + "/"); });
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(run.viaFront("GET /late HTTP/1.1\r\n" + run.frontHost() + "\r\n").starts_with("HTTP/1.1 200"));
  std::string dom = page.get();
  // Rows are made by the page's script from its data: this one ran, and its event stream is open.
  EXPECT_NE(dom.find("<tr data-id="), std::string::npos) << dom;
  EXPECT_NE(dom.find("title=\"/orders\""), std::string::npos) << dom;
  EXPECT_NE(dom.find(">201<"), std::string::npos) << dom;
  EXPECT_NE(dom.find("● live"), std::string::npos) << dom;
  EXPECT_NE(dom.find("title=\"/late\""), std::string::npos) << dom;

  // The detail of the POST: its JSON body pretty-printed.
  std::string detail = renderedDom(run.inspectorUrl() + "/?id=" + std::to_string(id));
  EXPECT_NE(detail.find("POST /orders HTTP/1.1"), std::string::npos) << detail;
  EXPECT_NE(detail.find("\"item\": \"lamp\",\n  \"quantity\": 2"), std::string::npos) << detail;
  EXPECT_NE(detail.find("\"state\": \"accepted\""), std::string::npos) << detail;
  EXPECT_NE(detail.find(">Edit and replay<"), std::string::npos) << detail;
}

}  // namespace
}  // namespace inspecttest
