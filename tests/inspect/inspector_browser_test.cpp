// The inspector's page in a real browser (headless Chromium), with traffic through the agent.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>

#include "inspect/inspect_fixture.h"
#include "support/browser.h"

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

  // Rows are made by the page's script from its data: once the POST's row is there the page
  // has loaded, so a request sent after that can only reach it through its event stream.
  testsupport::Browser page(run.inspectorUrl() + "/");
  ASSERT_TRUE(page.ok()) << page.error();
  const std::string rowsHtml = "document.getElementById('rows').innerHTML";
  ASSERT_TRUE(page.waitFor("!!document.querySelector('#rows td.path[title=\"/orders\"]')", 10s)) << page.evaluate(rowsHtml);
  std::string html = page.evaluate(rowsHtml).get<std::string>();
  EXPECT_NE(html.find(">201<"), std::string::npos) << html;
  // The list and the event stream load apart: the stream may open a moment after the rows.
  EXPECT_TRUE(page.waitFor("document.getElementById('live').textContent.includes('live')", 10s))
      << page.evaluate("document.getElementById('live').textContent");
  ASSERT_TRUE(run.viaFront("GET /late HTTP/1.1\r\n" + run.frontHost() + "\r\n").starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(page.waitFor("!!document.querySelector('#rows td.path[title=\"/late\"]')", 10s))
      << "nothing arrived after the page was served:\n" << page.evaluate(rowsHtml);

  // The detail of the POST: its JSON body pretty-printed.
  std::string detail = renderedDom(run.inspectorUrl() + "/?id=" + std::to_string(id));
  EXPECT_NE(detail.find("POST /orders HTTP/1.1"), std::string::npos) << detail;
  EXPECT_NE(detail.find("\"item\": \"lamp\",\n  \"quantity\": 2"), std::string::npos) << detail;
  EXPECT_NE(detail.find("\"state\": \"accepted\""), std::string::npos) << detail;
  EXPECT_NE(detail.find(">Edit and replay<"), std::string::npos) << detail;
}

// Clicking through the page: a row opens its detail, "Replay" sends the request again and
// "Edit and replay" sends it with the body typed into the form; both reach the local service
// and show up as replays of the row.
TEST(InspectorBrowser, ReplaysAndEditsFromThePage) {
  ASSERT_EQ(access(kChromium, X_OK), 0) << "scripts/install-deps.sh installs chromium";
  AgentRun run([](const RawService::Request& r) {
    if (r.target != "/orders") return httpResponse(200, "");
    return httpResponse(201, R"({"received":)" + std::to_string(r.body.size()) + "}", "Content-Type: application/json\r\n");
  });
  auto orders = [&] {
    std::vector<RawService::Request> got = run.local.received();
    std::erase_if(got, [](const RawService::Request& r) { return r.target != "/orders"; });
    return got;
  };
  ASSERT_TRUE(run.start()) << run.agent->out();
  std::string body = R"({"item":"lamp","quantity":2})";
  ASSERT_TRUE(run.viaFront("POST /orders HTTP/1.1\r\n" + run.frontHost() +
                           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)
                  .starts_with("HTTP/1.1 201"));
  ASSERT_EQ(orders().size(), 1u);

  testsupport::Browser page(run.inspectorUrl() + "/");
  ASSERT_TRUE(page.ok()) << page.error();
  // The rows of POST /orders and its replays (the fixture's readiness probes are rows too).
  const std::string rows = "[...document.querySelectorAll('#rows td.path[title=\"/orders\"]')].map((td) => td.closest('tr'))";
  const std::string rowsText = rows + ".map((r) => r.textContent)";
  auto rowCount = [&](int n) { return rows + ".length === " + std::to_string(n); };
  ASSERT_TRUE(page.waitFor(rowCount(1), 10s)) << page.evaluate(rowsText);
  std::string id = page.evaluate(rows + "[0].dataset.id").get<std::string>();

  page.evaluate(rows + "[0].click()");
  ASSERT_TRUE(page.waitFor("!!document.getElementById('replay')", 10s));
  EXPECT_NE(page.evaluate("document.getElementById('detail').textContent").get<std::string>().find("\"quantity\": 2"),
            std::string::npos);

  page.evaluate("document.getElementById('replay').click()");
  ASSERT_TRUE(page.waitFor(rowCount(2), 10s)) << page.evaluate(rowsText);
  std::vector<RawService::Request> got = orders();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].target, "/orders");
  EXPECT_EQ(got[1].body, body);
  // The replay is selected and says what it replays.
  EXPECT_TRUE(page.waitFor("document.getElementById('detail').textContent.includes('replay of #" + id + "')", 10s));

  // Edit and replay, from the original row: a new body typed into the form.
  page.evaluate("document.querySelector('#rows tr[data-id=\"" + id + "\"]').click()");
  ASSERT_TRUE(page.waitFor("!!document.getElementById('edit') && !document.getElementById('detail').textContent.includes('replay of')", 10s));
  page.evaluate("document.getElementById('edit').click()");
  ASSERT_TRUE(page.waitFor("!!document.querySelector('form.edit')", 10s));
  std::string edited = R"({"item":"desk lamp","quantity":12})";
  page.evaluate("document.querySelector('form.edit textarea[aria-label=body]').value = '" + edited + "';"
                "document.querySelector('form.edit button[type=submit]').click()");
  ASSERT_TRUE(page.waitFor(rowCount(3), 10s)) << page.evaluate(rowsText);
  got = orders();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].body, edited);
  EXPECT_NE(got[2].head.find("Content-Length: " + std::to_string(edited.size()) + "\r\n"), std::string::npos) << got[2].head;
  EXPECT_TRUE(page.waitFor("document.getElementById('detail').textContent.includes('\"item\": \"desk lamp\"')", 10s));
  nlohmann::json texts = page.evaluate(rowsText);
  ASSERT_TRUE(texts.is_array()) << texts;
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [&](const nlohmann::json& r) {
              return r.get<std::string>().find("↻ #" + id) != std::string::npos;
            }),
            2)
      << texts;

  // The page as drawn, for a person to look at: kept in the working directory.
  EXPECT_TRUE(page.screenshot("inspector-page.png"));
}

}  // namespace
}  // namespace inspecttest
