// The include-layer check on a small tree of its own: the graph it prints, the includes it
// refuses, and the tree it lets pass.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/process.h"

namespace {

using testsupport::runShell;
using testsupport::TempDir;
using testsupport::writeFile;

// The real check-layers.sh is taken from the project's source tree, so each test runs the
// project's current script against the small tree instead of the project's own sources.
const std::string kSource = QUARVEL_SOURCE_DIR;

// A tree with three layers, bottom first: state, link, cmd.
struct LayeredTree {
  TempDir dir;
  // Each file exercises one way of writing an include. In state/a.h, the system headers <string>
  // and <sys/stat.h> give no edge, while <state/b.h> gives state -> state. In main.cpp, "local.h"
  // names no folder, and the indented "  #  include" line is its only route to state.
  LayeredTree() {
    for (const char* d : {"scripts", "src", "src/state", "src/link", "src/cmd", "devservice"}) {
      mkdir(dir.file(d).c_str(), 0755);
    }
    writeFile(dir.file("CMakeLists.txt"), "project(x)\nset(QUARVEL_LAYERS state link cmd)\n");
    writeFile(dir.file("src/state/a.h"), "#pragma once\n#include <string>\n#include <sys/stat.h>\n#include <state/b.h>\n");
    writeFile(dir.file("src/state/b.h"), "#pragma once\n");
    writeFile(dir.file("src/link/x.cpp"), "#include \"link/x.h\"\n#include \"state/a.h\"\n");
    // The expected "cmd -> state" edge comes only from the indented line, so the script must
    // accept spaces before and after the #.
    writeFile(dir.file("src/cmd/main.cpp"),
              "#include \"cmd/run.h\"\n#include \"link/x.h\"\n  #  include \"state/a.h\"\n#include \"local.h\"\n");
    // devservice is not in QUARVEL_LAYERS, yet the tests expect both an edge for it and a refusal
    // when it includes link/.
    writeFile(dir.file("devservice/d.cpp"), "#include \"store.h\"\n#include \"state/a.h\"\n");
  }
  // Each call copies the script into the tree's scripts folder again and returns its exit status
  // and output.
  testsupport::RunResult check() {
    std::string script = dir.file("scripts/check-layers.sh");
    runShell("cp '" + kSource + "/scripts/check-layers.sh' '" + script + "'");
    return runShell("bash '" + script + "'");
  }
};

TEST(CheckLayers, PrintsTheGraphAndPassesIncludesThatGoDown) {
  LayeredTree tree;
  auto r = tree.check();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Each edge is searched with two leading spaces and one trailing space, so that a line for
  // another pair of folders does not match by its prefix.
  for (const char* edge : {"cmd -> cmd", "cmd -> link", "cmd -> state", "devservice -> state", "link -> link",
                           "link -> state", "state -> state"}) {
    EXPECT_NE(r.out.find(std::string("  ") + edge + " "), std::string::npos) << edge << "\n" << r.out;
  }
  EXPECT_NE(r.out.find("no include against the layers"), std::string::npos) << r.out;
}

TEST(CheckLayers, FailsOnEveryIncludeAgainstTheOrder) {
  // Each case adds one file to a fresh tree that otherwise passes, so exactly one report and exit
  // status 1 are expected. The cases also cover a folder that is no layer, the bracket form and
  // the .hpp extension.
  struct Case {
    const char* file;
    const char* include;
    const char* report;
  } cases[] = {
      {"src/state/c.h", "\"link/x.h\"", "src/state/c.h: includes link/ (state may not)"},
      {"src/link/y.cpp", "\"cmd/run.h\"", "src/link/y.cpp: includes cmd/ (link may not)"},
      {"src/link/z.cpp", "\"ui/frame.h\"", "src/link/z.cpp: includes ui/ (link may not)"},  // no such layer
      {"devservice/e.cpp", "\"link/x.h\"", "devservice/e.cpp: includes link/ (devservice may not)"},
      // src/ is on the include path: the bracket form reaches a folder just as well.
      {"src/state/d.cpp", "<cmd/run.h>", "src/state/d.cpp: includes cmd/ (state may not)"},
      {"src/state/e.hpp", "\"cmd/run.h\"", "src/state/e.hpp: includes cmd/ (state may not)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    LayeredTree tree;
    writeFile(tree.dir.file(c.file), std::string("#include ") + c.include + "\n");
    auto r = tree.check();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("1 include(s) against the layers:\n  " + std::string(c.report) + "\n"), std::string::npos)
        << r.out;
  }
}

}  // namespace
