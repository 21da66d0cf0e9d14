#pragma once
#include <termios.h>

#include <functional>
#include <string_view>

#include "state/error.h"

namespace quarvel {

struct App;

// True when standard input and standard output are both terminals.
bool isInteractive();
// Switches fd to raw mode with immediate effect and returns the mode it had before in saved.
Error enterRawMode(int fd, struct termios& saved);
// The raw-mode step of the run sequence: when interactive, switches standard input to raw
// mode, records stdinFd and termState, and starts keyLoop on a thread of its own.
void rawModeStep(App& app, std::function<void()> stop, std::function<void()> update);
// Reads keys until the end of input: Ctrl+C calls stop and ends the loop, Ctrl+U calls update
// (which must not block the keyboard: it starts the update on a thread of its own).
void keyLoop(App& app, std::function<void()> stop, std::function<void()> update);
// Acts on the bytes of one read: calls onUpdate for every Ctrl+U until a Ctrl+C, and
// returns true when a Ctrl+C was seen (the bytes after it are not looked at).
bool scanKeys(std::string_view bytes, const std::function<void()>& onUpdate);
// Puts the terminal back into its saved mode; idempotent and safe from two threads.
void restoreTerm(App& app);

// Writes all of s to standard output, in one write when the terminal takes it; errors are
// ignored.
void writeStdout(std::string_view s);

}  // namespace quarvel
