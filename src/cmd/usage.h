#pragma once
#include <string>
#include <string_view>

namespace quarvel {

// The usage text, every line ended by "\n".
std::string usageText();

// Prints the usage text to standard output and ends the process with status 1.
[[noreturn]] void usage();

// The two lines printed for a rejected --host-header= value.
std::string badHostHeaderText(std::string_view value);

}  // namespace quarvel
