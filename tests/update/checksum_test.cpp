/*
 * Tests the two steps that verify a downloaded release. findChecksum picks the hash field for one
 * asset name out of a checksum list. fileSHA256 hashes a whole file into lower-case hex, or
 * returns the open error with its errno.
 */
#include "update/checksum.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace {

using quarvel::findChecksum;

// Every list case looks up this one asset name.
const std::string kName = "quarvel-linux-amd64";

TEST(FindChecksum, ListFormats) {
  struct Case {
    const char* what;
    std::string list;
    std::string want;
  };
  // Taken together, the cases show the rules: the second field must equal the name exactly, after
  // an optional leading '*'. Blank lines, lines with one field and CRLF endings are tolerated, the
  // first matching line wins, and no match returns an empty string.
  const Case cases[] = {
      {"two spaces", "aa  quarvel-linux-amd64\n", "aa"},
      {"binary-mode star", "bb *quarvel-linux-amd64\n", "bb"},
      {"windows line endings", "00  other\r\ncc  quarvel-linux-amd64\r\n", "cc"},
      {"first of two lines wins", "dd  quarvel-linux-amd64\nee  quarvel-linux-amd64\n", "dd"},
      {"tabs, leading blanks, no final newline", "\t ff\tquarvel-linux-amd64", "ff"},
      {"fields after the second", "11  quarvel-linux-amd64  extra\n", "11"},
      {"blank and one-field lines passed over", "\n\nlonely\n  \n22  quarvel-linux-amd64\n", "22"},
      {"further suffix is another asset", "33  quarvel-linux-amd64.gz\n", ""},
      {"prefix is another asset", "44  quarvel-linux\n", ""},
      {"star alone", "55  *\n", ""},
      {"name in the first field", "quarvel-linux-amd64  66\n", ""},
      {"empty list", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(findChecksum(c.list, kName), c.want) << c.what;
}

TEST(FileSHA256, HashesWholeFileInLowerCaseHex) {
  testsupport::TempDir dir;
  const std::pair<std::string, std::string> vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Larger than one read, so the pieces must chain.
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [content, want] : vectors) {
    testsupport::writeFile(dir.file("f"), content);
    std::string got;
    EXPECT_TRUE(quarvel::fileSHA256(dir.file("f"), got).ok());
    EXPECT_EQ(got, want) << content.size() << " bytes";
  }
}

TEST(FileSHA256, MissingFileIsTheSystemError) {
  testsupport::TempDir dir;
  std::string got;
  quarvel::Error e = quarvel::fileSHA256(dir.file("absent"), got);
  ASSERT_FALSE(e.ok());
  // The error keeps errno and reads "open <path>: " followed by the system's message.
  EXPECT_EQ(e.sysErrno(), ENOENT);
  EXPECT_EQ(e.text(), "open " + dir.file("absent") + ": No such file or directory");
}

}  // namespace
