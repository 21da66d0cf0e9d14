/*
 * Builds three texts in the palette's colours: the help, the missing-authtoken guide and the
 * rejected host-header message. usage prints the help and returns 1.
 */
#include "cmd/usage.h"

#include <cstdio>
#include <utility>

#include "state/config.h"
#include "state/palette.h"
#include "state/text.h"

namespace quarvel {
namespace {

using Row = std::pair<const char*, const char*>;

// Rows of two columns; the description starts at column descColumn (counting from 1).
std::string table(std::initializer_list<Row> rows, int descColumn) {
  std::string out;
  // Each row is two spaces, then the left text padded to descColumn - 3 characters, then the
  // description. With descColumn 44, columns 1–2 are spaces, 3–43 hold the padded left text, and
  // the description starts at 44.
  for (const auto& [left, desc] : rows) out += "  " + padRight(left, descColumn - 3) + desc + "\n";
  return out;
}

}  // namespace

// The command table uses column 44, and its longest left text, at 37 characters, fits the
// 41-character pad. The flags table uses column 30, and --host-header=rewrite|NAME, at 26
// characters, fits the 27-character pad.
std::string usageText() {
  return "quarvel — put localhost on the internet\n\nUsage:\n" +
         table({{"quarvel", "bring this device's endpoints online"},
                {"quarvel select", "choose which endpoints run on this device"},
                {"quarvel config add-authtoken <token>", "save your authtoken"},
                {"quarvel http <port> [--host=HOST]", "tunnel a local port"},
                {"quarvel http <port> --endpoint=<slug>", "bind a reserved endpoint"},
                {"quarvel --url=http://localhost:3000", "tunnel parsed from a URL"},
                {"quarvel --version", "print agent version"}},
               44) +
         "\nFlags:\n" +
         table({{"--host=HOST", "local address to forward to (default localhost)"},
                {"--host-header=rewrite|NAME", "Host header sent upstream"},
                {"--endpoint=<slug>", "bind a reserved endpoint"}},
               30) +
         "\nDocs: " + kDocsURL + "\n";
}

int usage() {
  std::fputs(usageText().c_str(), stdout);
  return 1;
}

std::string noTokenText(const std::string& api) {
  // Wraps each URL in the accent colour and a reset, so only the link is highlighted.
  auto link = [](const std::string& url) { return std::string(color::accent) + url + color::reset; };
  // Both links are paths under the api base URL passed in, so they follow whatever base the caller
  // uses.
  return std::string("\n") + color::error + "No authtoken configured." + color::reset + "\n" +
         "\n"
         "Connect this agent to your quarvel account:\n"
         "\n"
         "  1. Sign up (free):        " + link(api + "/register") + "\n" +
         "  2. Copy your authtoken:   " + link(api + "/dashboard/authtoken") + "\n" +
         "  3. Save it here:          " + color::warn + "quarvel config add-authtoken <YOUR_TOKEN>" + color::reset + "\n" +
         "\n";
}

std::string badHostHeaderText(std::string_view value) {
  // The rejected value is printed through quoteGo, so it appears quoted after the red label.
  return std::string(color::error) + "Invalid --host-header:" + color::reset + " " + quoteGo(value) +
         "\nExpected 'rewrite', or a hostname with an optional port (e.g. myapp.test or myapp.test:8080).\n";
}

}  // namespace quarvel
