#pragma once
// The inspector's one self-contained page: no external scripts, styles, fonts or images.
#include <string>

namespace quarvel {

// The page, starting with the given state: {"exchanges": [summaries, newest first], "selected":
// the detail of one exchange or null}. The page needs no request of its own to show it.
std::string inspectorPage(const std::string& initialJson);
// The Content-Security-Policy that lets exactly the page's own script and style run.
const std::string& inspectorPagePolicy();

}  // namespace quarvel
