#pragma once
#include <functional>

namespace quarvel {

struct App;

// True when standard input and standard output are both terminals.
bool isInteractive();
// The raw-mode step of the run sequence: when interactive, switches standard input to raw
// mode, records stdinFd and termState, and starts keyLoop on a thread of its own.
void rawModeStep(App& app, std::function<void()> stop);
// Reads keys: Ctrl+C calls stop, Ctrl+U starts tryUpdate on a thread of its own.
void keyLoop(App& app, std::function<void()> stop);
// Puts the terminal back into its saved mode; idempotent and safe from two threads.
void restoreTerm(App& app);

}  // namespace quarvel
