#pragma once

namespace quarvel {

struct App;

// The stop sequence: quit flag, SSH connection closed, sessions closed, terminal restored,
// screen cleared, "quarvel stopped".
void shutdown(App& app);
// Flushes standard output and ends the process at once. Other threads may still be running,
// so no destructors run.
[[noreturn]] void endProcess(int status);

}  // namespace quarvel
