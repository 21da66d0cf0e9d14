#pragma once
// The inspector's one self-contained page: no external scripts, styles, fonts or images.
#include <string>

namespace quarvel {

const std::string& inspectorPage();
// The Content-Security-Policy that lets exactly the page's own script and style run.
const std::string& inspectorPagePolicy();

}  // namespace quarvel
