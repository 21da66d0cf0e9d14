#pragma once
// The 256-colour palette every coloured text uses, by role.

namespace quarvel::color {

inline constexpr const char* accent = "\033[38;5;44m";
inline constexpr const char* ok = "\033[38;5;43m";
inline constexpr const char* warn = "\033[38;5;222m";
inline constexpr const char* error = "\033[38;5;203m";
inline constexpr const char* dim = "\033[38;5;245m";
inline constexpr const char* text = "\033[38;5;252m";
inline constexpr const char* background = "\033[48;5;234m";
inline constexpr const char* reset = "\033[0m";

}  // namespace quarvel::color
