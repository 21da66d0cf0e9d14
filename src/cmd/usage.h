#pragma once
#include <string>
#include <string_view>

namespace quarvel {

// The usage text, every line ended by "\n".
std::string usageText();

// Prints the usage text to standard output; gives the exit status of every usage path, 1.
int usage();

// How to connect the agent to an account, printed when no authtoken is configured.
std::string noTokenText(const std::string& api);

// The two lines printed for a rejected --host-header= value.
std::string badHostHeaderText(std::string_view value);

}  // namespace quarvel
