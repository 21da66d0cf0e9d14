/*
 * A substring test over string views, for test assertions.
 */
#pragma once
#include <string>
#include <string_view>

namespace testsupport {

inline bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace testsupport
