// What ships beside the agent: the manual page, the bash completion and the shell scripts.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "cmd/usage.h"
#include "support/process.h"
#include "support/tmux.h"

namespace {

using testsupport::readFile;
using testsupport::runShell;
using testsupport::shQuote;

// Paths are built from the source tree, so the tests read the files as checked in.
const std::string kSource = QUARVEL_SOURCE_DIR;
const std::string kManual = kSource + "/dist/quarvel.1";

// The manual as a reader sees it: one long line per paragraph, no hyphenation, and groff's
// typographic hyphens and minus signs read as "-".
std::string renderedManual() {
  // MANWIDTH=1000 together with --nh and --nj keeps each paragraph on one line without
  // hyphenation, so an option such as "--host-header=" is never split. col -b removes backspace
  // overstriking.
  auto r = runShell("MANWIDTH=1000 man --nh --nj -E UTF-8 -l -Tutf8 " + shQuote(kManual) + " | col -b");
  std::string text = r.out;
  // U+2010 (hyphen) and U+2212 (minus) are the characters groff may print in place of "-".
  for (const std::string typographic : {"\u2010", "\u2212"}) {
    // Each search starts again from the beginning, which ends because the replacement "-" contains
    // neither character.
    for (size_t at; (at = text.find(typographic)) != std::string::npos;) text.replace(at, typographic.size(), "-");
  }
  return text;
}

// The commands and options of the usage text: "--host=" for "--host=HOST", "select" for
// "quarvel select".
std::set<std::string> usageWords() {
  std::set<std::string> words;
  std::string usage = quarvel::usageText();
  // The option pattern takes "--host-header=" out of "--host-header=MODE". The command pattern
  // takes lowercase words after "  quarvel ": "  quarvel config add-authtoken TOKEN" yields
  // "config" and "add-authtoken", and stops at the uppercase placeholder.
  std::regex option("--[a-z][a-z-]*=?"), command("^  quarvel ((?:[a-z][a-z-]* ?)+)");
  for (std::sregex_iterator it(usage.begin(), usage.end(), option), end; it != end; ++it) words.insert(it->str());
  std::istringstream lines(usage);
  for (std::string line, word; std::getline(lines, line);) {
    std::smatch m;
    // Only lines starting with two spaces and "quarvel " count as command lines.
    if (!std::regex_search(line, m, command)) continue;
    std::istringstream in(m[1].str());
    while (in >> word) words.insert(word);
  }
  return words;
}

// Every QUARVEL_* variable named in the agent's sources.
std::set<std::string> agentVariables() {
  std::set<std::string> names;
  // Only names inside double quotes count, so a name that appears only in a comment is not
  // required in the manual.
  std::regex literal("\"(QUARVEL_[A-Z0-9_]+)\"");
  for (const auto& e : std::filesystem::recursive_directory_iterator(kSource + "/src")) {
    std::string text = readFile(e.path().string());
    for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it) names.insert((*it)[1]);
  }
  return names;
}

TEST(Manual, RendersWithoutWarnings) {
  // --warnings makes groff report problems on stderr. The test needs both a zero status and an
  // empty stderr.
  auto r = runShell("man --warnings -E UTF-8 -l -Tutf8 -Z " + shQuote(kManual) + " >/dev/null");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST(Manual, CoversEveryCommandOptionAndVariableOfTheAgent) {
  std::string manual = renderedManual(), completion = readFile(kSource + "/dist/quarvel.bash-completion");
  std::set<std::string> words = usageWords();
  // Guards against a changed usage format that extracts nothing and lets the loop below pass
  // without checking anything.
  ASSERT_TRUE(words.count("--host-header=") && words.count("select") && words.count("add-authtoken"));
  for (const auto& w : words) {
    EXPECT_NE(manual.find(w), std::string::npos) << w << " is not in the manual";
    // The completion script is searched as plain text, so each word only has to appear somewhere
    // in it.
    EXPECT_NE(completion.find(w), std::string::npos) << w << " is not completed";
  }
  std::set<std::string> variables = agentVariables();
  // As above, this fails if the source scan found nothing instead of passing with an empty set.
  ASSERT_TRUE(variables.count("QUARVEL_API"));
  for (const auto& v : variables) EXPECT_NE(manual.find(v), std::string::npos) << v << " is not in the manual";
}

TEST(ShippedScripts, PassShellcheck) {
  const std::string d = shQuote(kSource) + "/";
  // The POSIX sh scripts are checked as sh and the bash ones as bash, each set in one shellcheck
  // call.
  for (const std::string& cmd :
       {"shellcheck -s sh " + d + "dist/install.sh " + d + "dist/deb/postinst " + d + "dist/deb/prerm " + d +
            "dist/deb/postrm",
        "shellcheck -s bash " + d + "dist/quarvel.bash-completion " + d + "scripts/package-deb.sh " + d +
            "scripts/release.sh"}) {
    auto r = runShell(cmd, {}, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out << r.err;
  }
}

// Completion in a real interactive bash: what the line reads after Tab, with an "X" typed
// behind it to show whether a space was added.
TEST(BashCompletion, CompletesCommandsOptionsAndOptionValues) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("rc"), "PS1='$ '\nsource " + shQuote(kSource + "/dist/quarvel.bash-completion") + "\n");
  // A 100x12 terminal runs an interactive bash whose rc sets the prompt to "$ " and sources the
  // completion. HOME points at the temporary directory so the user's own rc files stay out.
  testsupport::Tmux tmux(100, 12, "exec bash --rcfile " + shQuote(dir.file("rc")) + " -i", {{"HOME", dir.path()}});
  ASSERT_TRUE(tmux.started());
  // Typing starts only after the prompt appears, so no keystroke reaches bash before the
  // completion is loaded.
  ASSERT_TRUE(tmux.waitFor("$", std::chrono::seconds(10))) << tmux.screen();
  struct Case {
    std::string typed, line;
  } cases[] = {
      {"quarvel sel", "quarvel select X"},
      {"quarvel config ", "quarvel config add-authtoken X"},
      {"quarvel --host-h", "quarvel --host-header=X"},
      {"quarvel --host-header=r", "quarvel --host-header=rewrite X"},
      {"quarvel http 3000 --e", "quarvel http 3000 --endpoint=X"},
      {"quarvel select h", "quarvel select hX"},
      {"quarvel select --e", "quarvel select --eX"},
      {"quarvel --version ", "quarvel --version X"},
  };
  // Drops blank rows below the prompt, so the last row is the line being edited.
  auto lastLine = [&tmux] {
    std::vector<std::string> rows = tmux.rows();
    while (!rows.empty() && rows.back().find_first_not_of(' ') == std::string::npos) rows.pop_back();
    return rows.empty() ? "" : rows.back();
  };
  for (const auto& c : cases) {
    // Tab and "X" are sent together, and the "X" lands wherever the cursor ends up.
    tmux.bytes(c.typed + "\tX");
    // "quarvel sel" must become "$ quarvel select X": completed, with a space added. "quarvel
    // select h" must stay "hX": nothing completed and no space.
    bool shown = tmux.waitUntil([&](const std::string&) { return lastLine().rfind("$ " + c.line, 0) == 0; },
                                std::chrono::seconds(5));
    EXPECT_TRUE(shown) << c.typed << " -> " << lastLine();
    // C-u clears the line. The wait for a bare prompt keeps one case's text from mixing into the
    // next.
    tmux.keys({"C-u"});
    tmux.waitUntil([&](const std::string&) { return lastLine() == "$"; }, std::chrono::seconds(5));
  }
}

}  // namespace
