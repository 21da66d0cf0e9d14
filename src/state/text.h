#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

// Removes leading and trailing white space as Unicode defines it (UTF-8 input).
std::string_view trimSpace(std::string_view s);

// Splits at runs of white space as Unicode defines it; never yields empty fields.
std::vector<std::string_view> splitFields(std::string_view s);

// Number of Unicode code points in a UTF-8 string.
size_t codePoints(std::string_view s);

// Pads s on the right with spaces to width code points ("%-*s").
std::string padRight(std::string_view s, int width);

// Go's %q: a double-quoted string with escapes for quotes, backslashes and non-printables.
std::string quoteGo(std::string_view s);

// Escapes control characters so text from the network never reaches a terminal raw.
std::string escapeControls(std::string_view s);

// Parses an optional sign and decimal digits (leading zeros allowed) into a 64-bit integer.
bool parseInt64(std::string_view s, long long& out);

}  // namespace quarvel
