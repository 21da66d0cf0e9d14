#!/usr/bin/env bash
# CPU per round trip on one busy keep-alive connection beside 0, 1,000 and 3,000 idle relayed
# connections, for one or more agent binaries on the same gateway in interleaved rounds (a
# paired A/B when two are given). Run by hand; needs nginx and the build.
#   bench/relay/idle.sh [quarvel-binary...]     (default: build/quarvel)
#   environment: ROUNDS (3), IDLE ("0 1000 3000"), REQUESTS (5000), DEAF (1: the quiet
#   connections ask for 4 MiB each and never read it, so their relays wait for a window)
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
ROUNDS=${ROUNDS:-3}
IDLE=${IDLE:-0 1000 3000}
REQUESTS=${REQUESTS:-5000}
DEAF=${DEAF:-0}
BINS=("$@")
[ ${#BINS[@]} -gt 0 ] || BINS=("$ROOT/build/quarvel")
for b in "${BINS[@]}" "$ROOT/build/quarvel-devservice" "$ROOT/build/bench/idle_relays"; do
  [ -x "$b" ] || { echo "missing $b" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)"  # thousands of connections, on every side
WORK=$(mktemp -d /tmp/quarvel-idle-bench-XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

LPORT=$(free_port)
mkdir -p "$WORK/www" "$WORK/nginx"
head -c 1024 /dev/urandom >"$WORK/www/1k"
head -c $((4 << 20)) /dev/urandom >"$WORK/www/big"
NGINX_USER=""
[ "$(id -u)" = 0 ] && NGINX_USER="user root;"
cat >"$WORK/nginx/nginx.conf" <<CONF
$NGINX_USER
worker_processes 1;
worker_rlimit_nofile 16384;
daemon off;
error_log $WORK/nginx/error.log;
pid $WORK/nginx/nginx.pid;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_header_timeout 600s;
  server { listen 127.0.0.1:$LPORT backlog=4096; root $WORK/www; }
}
CONF
nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
PIDS+=($!)
wait_port "$LPORT"

API=$(free_port) SSH=$(free_port)
"$ROOT/build/quarvel-devservice" --state-dir "$WORK/dev" --api-port "$API" --ssh-port "$SSH" --front-port 0 \
  --token bench-token >"$WORK/dev.log" 2>&1 &
PIDS+=($!)
wait_port "$SSH"

AGENT_PID=() AGENT_PORT=()
for i in "${!BINS[@]}"; do
  HOME="$WORK/home-$i" QUARVEL_API="http://127.0.0.1:$API" QUARVEL_SSH_HOST="$(id -un)@127.0.0.1:$SSH" \
    QUARVEL_AUTHTOKEN=bench-token "${BINS[$i]}" http "$LPORT" >"$WORK/agent-$i.out" 2>&1 </dev/null &
  AGENT_PID[$i]=$!
  PIDS+=($!)
  port=""
  for _ in $(seq 100); do
    port=$(grep -aos 'http://127\.0\.0\.1:[0-9]*' "$WORK/agent-$i.out" | head -1 | cut -d: -f3 || true)
    [ -n "$port" ] && wait_port "$port" && break
    port=""
    sleep 0.1
  done
  [ -n "$port" ] || { echo "agent ${BINS[$i]} did not get a listener" >&2; exit 1; }
  AGENT_PORT[$i]=$port
done

for r in $(seq "$ROUNDS"); do
  for n in $IDLE; do
    for i in "${!BINS[@]}"; do
      # Later rounds start with the other binary.
      j=$(((i + r) % ${#BINS[@]}))
      printf 'round %s %s: ' "$r" "${BINS[$j]}"
      "$ROOT/build/bench/idle_relays" "${AGENT_PORT[$j]}" "$n" "$REQUESTS" "${AGENT_PID[$j]}" \
        $([ "$DEAF" = 1 ] && echo deaf)
      sleep 1  # the idle connections close behind it
    done
  done
done
