// The inspector's page in a real browser (headless Chromium), with traffic through the agent.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <future>
#include <set>

#include "inspect/inspect_fixture.h"

namespace inspecttest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const char* const kChromium = "/usr/bin/chromium";

// The DOM of the page after its scripts ran for `ms` milliseconds.
std::string renderedDom(const std::string& url, int ms = 5000) {
  testsupport::TempDir profile;
  testsupport::Child browser({kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                              "--disable-background-networking", "--disable-component-update", "--disable-sync",
                              "--user-data-dir=" + profile.file("profile"), "--timeout=" + std::to_string(ms),
                              "--dump-dom", url},
                             {{"HOME", profile.path()}});
  EXPECT_EQ(browser.wait(60s), 0) << browser.err();
  return browser.out();
}

// The paths in the data the page was served with.
std::set<std::string> initialPaths(const std::string& dom) {
  const std::string open = "<script type=\"application/json\" id=\"initial\">";
  size_t a = dom.find(open);
  size_t b = a == std::string::npos ? a : dom.find("</script>", a);
  std::set<std::string> out;
  if (b == std::string::npos) return out;
  json initial = json::parse(dom.substr(a + open.size(), b - a - open.size()), nullptr, false);
  if (!initial.is_object()) return out;
  for (const json& s : initial["exchanges"]) out.insert(s["path"].get<std::string>());
  return out;
}

bool listed(const std::string& dom, const std::string& path) { return dom.find("title=\"" + path + "\"") != std::string::npos; }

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
  auto newest = api.Get("/api/exchanges?limit=1");
  ASSERT_TRUE(newest && newest->status == 200);
  int id = json::parse(newest->body)["exchanges"][0]["id"];

  // More traffic for as long as the page is open. Whichever of it came after the page was
  // served can only have reached the page through its event stream.
  auto page = std::async(std::launch::async, [&] { return renderedDom(run.inspectorUrl() + "/"); });
  int sent = 0;
  while (page.wait_for(250ms) != std::future_status::ready && sent < 200) {
    std::string path = "/late-" + std::to_string(sent++);
    EXPECT_TRUE(run.viaFront("GET " + path + " HTTP/1.1\r\n" + run.frontHost() + "\r\n").starts_with("HTTP/1.1 200"));
  }
  std::string dom = page.get();
  // Rows are made by the page's script from its data: this one ran, and its event stream is open.
  EXPECT_NE(dom.find("<tr data-id="), std::string::npos) << dom;
  EXPECT_TRUE(listed(dom, "/orders")) << dom;
  EXPECT_NE(dom.find(">201<"), std::string::npos) << dom;
  EXPECT_NE(dom.find("● live"), std::string::npos) << dom;
  std::set<std::string> served = initialPaths(dom);
  int live = 0;
  for (int i = 0; i < sent; ++i) {
    std::string path = "/late-" + std::to_string(i);
    if (!served.count(path) && listed(dom, path)) ++live;
  }
  EXPECT_GT(live, 0) << "nothing arrived after the page was served:\n" << dom;

  // The detail of the POST: its JSON body pretty-printed.
  std::string detail = renderedDom(run.inspectorUrl() + "/?id=" + std::to_string(id));
  EXPECT_NE(detail.find("POST /orders HTTP/1.1"), std::string::npos) << detail;
  EXPECT_NE(detail.find("\"item\": \"lamp\",\n  \"quantity\": 2"), std::string::npos) << detail;
  EXPECT_NE(detail.find("\"state\": \"accepted\""), std::string::npos) << detail;
  EXPECT_NE(detail.find(">Edit and replay<"), std::string::npos) << detail;
}

}  // namespace
}  // namespace inspecttest
