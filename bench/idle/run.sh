#!/usr/bin/env bash
# Idle cost of a running agent, run by hand (not in CI): the local development service, a
# small local web app, and `quarvel http <port>` in a tmux terminal with the link up and no
# traffic; then `strace -c -f` attached to the agent for DUR seconds counts every system call
# of every thread. Prints calls per minute, total and per call.
#   bench/idle/run.sh            (needs build/quarvel and build/quarvel-devservice, strace, tmux)
#   environment: DUR (seconds, 60), BIN (agent binary, build/quarvel)
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
DUR=${DUR:-60}
BIN=${BIN:-$ROOT/build/quarvel}
WORK=$(mktemp -d /tmp/quarvel-idle-bench-XXXXXX)
SESSION="quarvel-idle-$$"
PIDS=()
cleanup() {
  tmux kill-session -t "$SESSION" 2>/dev/null || true
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

API=$(free_port); SSH=$(free_port); APP=$(free_port)
"$ROOT/build/quarvel-devservice" --state-dir "$WORK/dev" --api-port "$API" --ssh-port "$SSH" \
  --front-port 0 >"$WORK/dev.log" 2>&1 &
PIDS+=("$!")
for _ in $(seq 150); do grep -q "^export QUARVEL_AUTHTOKEN=" "$WORK/dev.log" && break; sleep 0.2; done
grep -q "^export QUARVEL_AUTHTOKEN=" "$WORK/dev.log" || { cat "$WORK/dev.log" >&2; exit 1; }
python3 -m http.server --bind 127.0.0.1 --directory "$WORK" "$APP" >/dev/null 2>&1 &
PIDS+=("$!")

mkdir -p "$WORK/home"
{
  grep "^export QUARVEL_" "$WORK/dev.log"
  echo "export HOME='$WORK/home'"
  echo "exec '$BIN' http $APP"
} >"$WORK/agent.sh"
tmux new-session -d -s "$SESSION" -x 120 -y 30 "bash $WORK/agent.sh"
AGENT=""
for _ in $(seq 100); do
  AGENT=$(tmux list-panes -t "$SESSION" -F '#{pane_pid}' 2>/dev/null || true)
  [ -n "$AGENT" ] && tmux capture-pane -p -t "$SESSION" | grep -q "tunnel online" && break
  sleep 0.2
done
tmux capture-pane -p -t "$SESSION" | grep -q "tunnel online" || { tmux capture-pane -p -t "$SESSION" >&2; exit 1; }
sleep 5  # let start-up settle

timeout -s INT "$DUR" strace -c -f -p "$AGENT" -o "$WORK/strace.txt" 2>/dev/null || true
# strace -c columns: % time, seconds, usecs/call, calls, [errors], syscall.
awk -v dur="$DUR" '/^-+/ { sep++; next }
  sep == 2 && $NF == "total" { printf "idle agent over %d s: %.0f system calls per minute\n", dur, $4 * 60 / dur }
' "$WORK/strace.txt"
awk -v dur="$DUR" '/^-+/ { sep++; next }
  sep == 1 && NF >= 5 { printf "  %-18s %8.1f /min\n", $NF, $4 * 60 / dur }
' "$WORK/strace.txt" | sort -k2 -g -r
