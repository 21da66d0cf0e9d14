#pragma once

namespace quarvel {

struct App;
class Terminal;

// The end of a run, shared by the stop and the update's restart: quit flag, SSH connection
// closed (waiting briefly for its relays to count their bytes), sessions closed, terminal
// restored, cursor shown and screen cleared.
void endRun(App& app, Terminal& term);
// The stop sequence: endRun, then "quarvel stopped".
void shutdown(App& app, Terminal& term);
// Flushes standard output and ends the process at once. Other threads may still be running,
// so no destructors run.
[[noreturn]] void endProcess(int status);

}  // namespace quarvel
