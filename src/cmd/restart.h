#pragma once

namespace quarvel {

struct App;
class Inspection;
class Terminal;

// Ctrl+U: the update and, once the new executable is in place, the restart: the run ends as
// on a stop, without the done signal, and the new executable replaces the process image with
// the same arguments. When that fails the agent stays stopped in place and says so.
// The event log is written out before the process image is replaced.
void updateAndRestart(App& app, Terminal& term, Inspection& inspection);

}  // namespace quarvel
