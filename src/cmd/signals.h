#pragma once
// SIGINT and SIGTERM during the run: a watcher thread takes the first one and calls stop.
#include <functional>

namespace quarvel {

// Blocks SIGINT and SIGTERM in the calling thread, so every thread it creates afterwards
// inherits the mask, and starts the watcher. Call it before any other thread of the run
// exists. Later signals stay pending: nothing acts on them.
void installSignalWatcher(std::function<void()> stop);
// Unblocks SIGINT and SIGTERM in the calling thread. The mask survives execve, so a restart
// of the agent calls this right before replacing the process image.
void restoreSignalMask();
// Blocks SIGINT and SIGTERM in the calling thread again, as after a failed restart: while one
// thread leaves them unblocked, a stop signal would end the process through its default action
// instead of reaching the watcher.
void blockStopSignals();

}  // namespace quarvel
