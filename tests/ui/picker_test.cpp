/*
 * Exercises the endpoint picker shown before the dashboard starts. pickerItems turns remote
 * endpoints into items with a target and a starting check, resetCursor puts the cursor on the
 * first item that can be chosen, pickerKey applies one read from the keyboard to a PickerState,
 * and renderPicker draws it. Items pinned to another device can be neither reached nor toggled. A
 * read counts only when it is exactly one listed key, and later renders move up over the previous
 * frame before drawing.
 */
#include "ui/picker.h"

#include <gtest/gtest.h>

#include "state/palette.h"

namespace quarvel {
namespace {

// The header ends with an empty line, so it takes two screen lines; its length of 129 bytes is
// checked below.
const std::string kHeader =
    "\r\033[38;5;44m?\033[0m Select endpoints for this device \033[38;5;245m(↑↓ move · space toggle · enter "
    "start · "
    "q quit)\033[0m\033[K\r\n\033[K\r\n";
// This marker starts the row under the cursor; other rows start with two spaces.
const std::string kMark = "\033[38;5;44m▸ \033[0m";

PickerState state(std::vector<pickItem> items) {
  PickerState st{std::move(items)};
  // Items must go through resetCursor first, or the cursor may rest on an item that cannot be
  // chosen.
  resetCursor(st);
  return st;
}

// free, elsewhere (pinned to "laptop"), free, elsewhere.
PickerState mixed() {
  return state({{"web", "localhost:3000", "", true},
                {"shop", "localhost:4000", "laptop", true},
                {"api", "localhost:5000", "", false},
                {"docs", "localhost:6000", "desk", false}});
}

TEST(PickerItems, TargetsAndStartingChecks) {
  // A host of "::1" is bracketed, an empty host becomes localhost, and the last field names the
  // device an endpoint is pinned to.
  std::vector<remoteEndpoint> eps = {{"a", "::1", 3000, false, ""}, {"b", "", 3000, false, "laptop"}};
  auto items = pickerItems(eps);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].target, "[::1]:3000");
  EXPECT_EQ(items[1].target, "localhost:3000");
  EXPECT_EQ(items[1].pinnedTo, "laptop");
  EXPECT_TRUE(items[0].checked && items[1].checked) << "nothing pinned here: all start checked";

  eps[0].Pinned = true;
  eps.push_back({"c", "127.0.0.1", 80, false, ""});
  // Once any endpoint is marked Pinned, only those start checked: b, pinned to laptop, and the
  // unpinned c both start unchecked.
  items = pickerItems(eps);
  EXPECT_TRUE(items[0].checked);
  EXPECT_FALSE(items[1].checked);
  EXPECT_FALSE(items[2].checked);
}

TEST(PickerKey, ReadsCountOnlyWhenExactlyAListedKey) {
  struct Case {
    std::string read;
    PickKey want;
  } cases[] = {
      {"\x03", PickKey::abort}, {"\x1b", PickKey::abort},  {"q", PickKey::abort},
      {"\r", PickKey::confirm}, {"\n", PickKey::confirm},  {"qq", PickKey::none},
      {"\r\n", PickKey::none},  {"\x1b[C", PickKey::none}, {"\x1b[A\x1b[A", PickKey::none},
      {"Q", PickKey::none},     {"\x1bOA", PickKey::none}, {"jjjj", PickKey::none},
  };
  for (const auto& c : cases) {
    PickerState st = mixed();
    EXPECT_EQ(pickerKey(st, c.read), c.want) << testing::PrintToString(c.read);
    EXPECT_EQ(st.cursor, 0u);
    EXPECT_TRUE(st.items[0].checked);
  }
}

TEST(PickerKey, CursorSkipsItemsPinnedElsewhereAndNeverWraps) {
  struct Case {
    std::vector<std::string> reads;
    size_t cursor;
  } cases[] = {
      {{}, 0},
      {{"k"}, 0},
      {{"\x1b[A"}, 0},
      {{"j"}, 2},
      {{"\x1b[B"}, 2},
      {{"j", "j"}, 2},
      {{"j", "\x1b[B", "j"}, 2},
      {{"j", "k"}, 0},
      {{"j", "\x1b[A"}, 0},
      {{"\x1b[B\x1b[B"}, 0},  // two keys in one read do nothing
  };
  for (const auto& c : cases) {
    PickerState st = mixed();
    for (const auto& r : c.reads) pickerKey(st, r);
    EXPECT_EQ(st.cursor, c.cursor) << testing::PrintToString(c.reads);
  }
}

TEST(PickerKey, SpaceTogglesOnlySelectableItems) {
  PickerState st = mixed();
  pickerKey(st, " ");
  EXPECT_FALSE(st.items[0].checked);
  pickerKey(st, "j");
  pickerKey(st, " ");
  EXPECT_TRUE(st.items[2].checked);
  pickerKey(st, " ");
  EXPECT_FALSE(st.items[2].checked);

  // Nothing selectable: the cursor rests past the end and no key reaches outside the list.
  PickerState none = state({{"x", "localhost:1", "laptop", true}});
  EXPECT_EQ(none.cursor, 1u);
  for (const char* k : {" ", "j", "k", "\x1b[A", "\x1b[B", " "}) EXPECT_EQ(pickerKey(none, k), PickKey::none);
  EXPECT_EQ(none.cursor, 1u);
  EXPECT_TRUE(none.items[0].checked);
  std::string frame = renderPicker(none);
  EXPECT_EQ(frame.find(kMark), std::string::npos);

  PickerState empty = state({});
  EXPECT_EQ(pickerKey(empty, " "), PickKey::none);
  // An empty list draws only the header.
  EXPECT_EQ(renderPicker(empty), kHeader);
}

TEST(RenderPicker, FramesByteExact) {
  EXPECT_EQ(kHeader.size(), 129u);
  PickerState st = mixed();
  st.items[2].slug = "über-long-service-name";
  std::string items =
      kMark + "\033[38;5;43m[x]\033[0m web            \033[38;5;245m→ localhost:3000\033[0m\033[K\r\n" +
      "  \033[38;5;245m[-] shop           pinned to laptop\033[0m\033[K\r\n" +
      "  [ ] über-long-service-name \033[38;5;245m→ localhost:5000\033[0m\033[K\r\n" +
      "  \033[38;5;245m[-] docs           pinned to desk\033[0m\033[K\r\n";
  EXPECT_EQ(renderPicker(st), kHeader + items);
  // A repeat render first moves up 6 lines, 2 header lines and 4 rows, to overwrite the earlier
  // frame; slugs are padded to 14 characters plus a space, and a longer slug is printed whole.
  EXPECT_EQ(renderPicker(st), "\033[6A" + kHeader + items);

  // ü is two bytes but pads as one character.
  st.items[0].slug = "ü";  // padding counts characters, not bytes
  pickerKey(st, "j");
  std::string frame = renderPicker(st);
  EXPECT_NE(frame.find("  \033[38;5;43m[x]\033[0m ü              \033[38;5;245m"), std::string::npos);
  EXPECT_NE(frame.find(kMark + "[ ] über-long-service-name"), std::string::npos);
}

TEST(RenderPicker, EscapesTextFromTheService) {
  // Escape and bell bytes from service names and pin notes must not reach the terminal raw.
  PickerState st = state({{"a\033[2J", "localhost:1", "", false}, {"b", "localhost:2", "evil\a", false}});
  std::string frame = renderPicker(st);
  EXPECT_EQ(frame.find("\033[2J"), std::string::npos);
  EXPECT_EQ(frame.find('\a'), std::string::npos);
}

}  // namespace
}  // namespace quarvel
