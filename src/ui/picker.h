#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "api/endpoints.h"
#include "state/error.h"

namespace quarvel {

// One line of the picker.
struct pickItem {
  std::string slug;
  std::string target;    // local target address shown after the arrow
  std::string pinnedTo;  // another device's name; such an item is not selectable
  bool checked = false;
};

struct PickerState {
  std::vector<pickItem> items;
  size_t cursor = 0;  // past the end when no item is selectable
  bool firstRender = true;
};

// How the picker ended when the terminal did not fail.
struct Picked {
  bool confirmed = false;          // false: aborted
  std::vector<std::string> slugs;  // checked items, in list order, when confirmed
};

// Shows the picker on the terminal of standard input/output until confirm, abort or a read
// error; the terminal mode is restored on every way out.
Result<Picked> runPicker(std::vector<pickItem> items);

// The items of the picker: every endpoint in the service's order. All start checked when
// nothing is pinned to this device yet.
std::vector<pickItem> pickerItems(const std::vector<remoteEndpoint>& endpoints);

// What a read from the keyboard did to the picker.
enum class PickKey { none, abort, confirm };
// Acts on the bytes of one read; only a read of exactly a listed key counts.
PickKey pickerKey(PickerState& st, std::string_view read);
// Positions the cursor on the first selectable item.
void resetCursor(PickerState& st);
// One frame of the picker; every frame after the first starts by moving back up over the
// previous one.
std::string renderPicker(PickerState& st);

}  // namespace quarvel
