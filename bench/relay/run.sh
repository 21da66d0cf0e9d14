#!/usr/bin/env bash
# Relay benchmark, run by hand (not in CI): nginx as the local service, a real sshd as the
# gateway (stock, and with TCP_NODELAY forced by nodelay_shim.so), and four paths measured in
# interleaved rounds: direct to nginx, OpenSSH's `ssh -N -R`, quarvel against the local
# development service, and quarvel with its inspector on. Prints medians per path, the
# quarvel/OpenSSH and inspector-on/off ratios, then the inspector's own figures: the delay of
# its event stream and the agent's memory with a full exchange store.
#   bench/relay/run.sh [rounds]        (needs build/quarvel and build/quarvel-devservice; 0 rounds:
#                                       the inspector's own figures only)
#   environment: DUR (seconds per wrk run, 8), VARIANTS ("nodelay stock"), CIPHER,
#   BASELINE (another quarvel binary, measured beside build/quarvel in every round: a paired A/B)
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
ROUNDS=${1:-3}
DUR=${DUR:-8}
WORK=$(mktemp -d /tmp/quarvel-relay-bench-XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }
# wrk prints latencies as 812.00us, 1.25ms or 1.02s: milliseconds for the table.
lat_ms() { awk -v w="$2" '$1==w{v=$2; f=1; if (v ~ /us$/) f=0.001; else if (v ~ /ms$/) f=1; else if (v ~ /s$/) f=1000; sub(/[a-z]+$/, "", v); printf "%.3f", v*f}' <<<"$1"; }
cpu_ticks() { awk '{print $14+$15}' /proc/"$1"/stat; }
hwm_kib() { awk '/VmHWM/{print $2}' /proc/"$1"/status; }

# --- local service -------------------------------------------------------------------------
LPORT=$(free_port)
mkdir -p "$WORK/www" "$WORK/nginx"
head -c 1024 /dev/urandom >"$WORK/www/1k"
head -c $((64 << 20)) /dev/urandom >"$WORK/www/64m"
# A root master would hand the workers to "nobody", who cannot read the private work directory.
NGINX_USER=""
[ "$(id -u)" = 0 ] && NGINX_USER="user root;"
cat >"$WORK/nginx/nginx.conf" <<CONF
$NGINX_USER
worker_processes 1;
daemon off;
error_log $WORK/nginx/error.log;
pid $WORK/nginx/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/nginx;
  server {
    listen 127.0.0.1:$LPORT;
    root $WORK/www;
    location = /upload { client_max_body_size 128m; return 200 "ok"; }
  }
}
CONF
nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
PIDS+=($!)
wait_port "$LPORT"

# --- gateway user key for ssh -R -------------------------------------------------------------
ssh-keygen -q -t ed25519 -N "" -f "$WORK/client_key"
gcc -shared -fPIC -O2 -o "$WORK/nodelay_shim.so" bench/relay/nodelay_shim.c -ldl

# Runs one measurement set against 127.0.0.1:$1, relay process $2 ("-" for none).
measure() {
  local port=$1 pid=$2 out=$3
  local url="http://127.0.0.1:$port"
  local rc=0
  curl -s -o "$WORK/check" "$url/64m" || rc=$?
  cmp -s "$WORK/check" "$WORK/www/64m" || {
    echo "byte-exact check failed on $out: curl status $rc, $(stat -c %s "$WORK/check") bytes" >&2
    exit 1
  }
  local t0=0; [ "$pid" != "-" ] && t0=$(cpu_ticks "$pid")
  local ka16 ka64 nc dl ul
  ka16=$(wrk -t2 -c16 -d"${DUR}s" --latency "$url/1k" 2>/dev/null)
  ka64=$(wrk -t2 -c64 -d"${DUR}s" --latency "$url/1k" 2>/dev/null)
  local t1=0; [ "$pid" != "-" ] && t1=$(cpu_ticks "$pid")
  nc=$(wrk -t2 -c16 -d"${DUR}s" --latency -H "Connection: close" "$url/1k" 2>/dev/null)
  local t2=0; [ "$pid" != "-" ] && t2=$(cpu_ticks "$pid")
  dl=$(curl -s -o /dev/null -w '%{speed_download}' "$url/64m")
  ul=$(curl -s -o /dev/null -w '%{speed_upload}' --data-binary @"$WORK/www/64m" "$url/upload")
  local t3=0; [ "$pid" != "-" ] && t3=$(cpu_ticks "$pid")
  local reqs16 reqs64 reqsnc
  reqs16=$(awk '/^ *[0-9]+ requests in/{print $1}' <<<"$ka16")
  reqs64=$(awk '/^ *[0-9]+ requests in/{print $1}' <<<"$ka64")
  reqsnc=$(awk '/^ *[0-9]+ requests in/{print $1}' <<<"$nc")
  {
    echo "ka16_rps $(awk '/Requests\/sec/{print $2}' <<<"$ka16")"
    echo "ka16_p50 $(lat_ms "$ka16" 50%)"
    echo "ka16_p99 $(lat_ms "$ka16" 99%)"
    echo "ka64_rps $(awk '/Requests\/sec/{print $2}' <<<"$ka64")"
    echo "ka64_p50 $(lat_ms "$ka64" 50%)"
    echo "ka64_p99 $(lat_ms "$ka64" 99%)"
    echo "nc_rps $(awk '/Requests\/sec/{print $2}' <<<"$nc")"
    echo "nc_p99 $(lat_ms "$nc" 99%)"
    echo "dl_MBps $(awk -v b="$dl" 'BEGIN{printf "%.1f", b/1e6}')"
    echo "ul_MBps $(awk -v b="$ul" 'BEGIN{printf "%.1f", b/1e6}')"
    if [ "$pid" != "-" ]; then
      local hz; hz=$(getconf CLK_TCK)
      echo "cpu_us_per_ka_req $(awk -v a="$t0" -v b="$t1" -v n="$((reqs16 + reqs64))" -v hz="$hz" 'BEGIN{printf "%.2f", (b-a)/hz*1e6/n}')"
      echo "cpu_us_per_new_conn $(awk -v a="$t1" -v b="$t2" -v n="$reqsnc" -v hz="$hz" 'BEGIN{printf "%.2f", (b-a)/hz*1e6/n}')"
      echo "cpu_s_per_GB $(awk -v a="$t2" -v b="$t3" -v hz="$hz" 'BEGIN{printf "%.2f", (b-a)/hz/(2*64*1048576/1e9)}')"
      echo "peak_rss_KiB $(hwm_kib "$pid")"
    fi
  } >"$out"
}

# --- one gateway variant ---------------------------------------------------------------------
run_variant() {
  local variant=$1 preload=""
  [ "$variant" = nodelay ] && preload="$WORK/nodelay_shim.so"
  local state="$WORK/dev-$variant"
  local api ssh
  api=$(free_port)
  ssh=$(free_port)
  LD_PRELOAD=$preload "$ROOT/build/quarvel-devservice" --state-dir "$state" --api-port "$api" --ssh-port "$ssh" \
    --front-port 0 --token bench-token >"$WORK/dev-$variant.log" 2>&1 &
  local dev=$!
  PIDS+=($dev)
  wait_port "$ssh"
  # The same gateway lets OpenSSH's client in with its own key.
  cat "$WORK/client_key.pub" >>"$state/gateway/authorized_keys"

  local rport qpid iport irport ipid idle_rss
  start_agent "$variant" quarvel "$ROOT/build/quarvel"
  rport=$AGENT_PORT qpid=$AGENT_PID
  iport=$(free_port)
  start_agent "$variant" inspect "$ROOT/build/quarvel" QUARVEL_INSPECT="127.0.0.1:$iport"
  irport=$AGENT_PORT ipid=$AGENT_PID
  idle_rss=$(rss_kib "$ipid")
  local bport="" bpid=""
  if [ -n "${BASELINE:-}" ]; then
    start_agent "$variant" baseline "$BASELINE"
    bport=$AGENT_PORT bpid=$AGENT_PID
  fi
  # OpenSSH with the cipher libssh negotiates against this sshd (its first choice both share).
  local cipher=${CIPHER:-chacha20-poly1305@openssh.com}
  local sport
  sport=$(free_port)
  ssh -N -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -i "$WORK/client_key" \
    -c "$cipher" -p "$ssh" -R "127.0.0.1:$sport:localhost:$LPORT" "$(id -un)@127.0.0.1" 2>/dev/null &
  local spid=$!
  PIDS+=($spid)
  wait_port "$sport"

  for r in $(seq "$ROUNDS"); do
    measure "$LPORT" - "$WORK/$variant-direct-$r"
    measure "$sport" "$spid" "$WORK/$variant-openssh-$r"
    # The baseline goes before quarvel in even rounds, so neither always runs on a warmer gateway.
    [ -z "$bport" ] || [ $((r % 2)) = 1 ] || measure "$bport" "$bpid" "$WORK/$variant-baseline-$r"
    measure "$rport" "$qpid" "$WORK/$variant-quarvel-$r"
    [ -z "$bport" ] || [ $((r % 2)) = 0 ] || measure "$bport" "$bpid" "$WORK/$variant-baseline-$r"
    measure "$irport" "$ipid" "$WORK/$variant-inspect-$r"
  done
  inspector_figures "$variant" "$iport" "$irport" "$ipid" "$idle_rss"
  kill "$qpid" "$ipid" "$spid" "$dev" $bpid 2>/dev/null || true
  sleep 1
  report "$variant"
}

# Starts the agent binary given for the local service against this variant's gateway, with the
# extra NAME=value settings given; sets AGENT_PID and AGENT_PORT (the gateway's remote port).
start_agent() {
  local variant=$1 name=$2 binary=$3
  shift 3
  env HOME="$WORK/home-$variant-$name" QUARVEL_API="http://127.0.0.1:$api" QUARVEL_SSH_HOST="$(id -un)@127.0.0.1:$ssh" \
    QUARVEL_AUTHTOKEN=bench-token "$@" "$binary" http "$LPORT" >"$WORK/$name-$variant.out" 2>&1 </dev/null &
  AGENT_PID=$!
  PIDS+=($AGENT_PID)
  # With --front-port 0 the dashboard's URL is the gateway's remote port itself (the inspector's
  # address on the link line is not it).
  AGENT_PORT=""
  for _ in $(seq 100); do
    AGENT_PORT=$(grep -saoP '(?<!inspector )http://127\.0\.0\.1:[0-9]+' "$WORK/$name-$variant.out" | head -1 | cut -d: -f3 || true)
    [ -n "$AGENT_PORT" ] && wait_port "$AGENT_PORT" && break
    sleep 0.1
  done
  [ -n "$AGENT_PORT" ] || { echo "$name did not get a listener ($variant)"; cat "$WORK/dev-$variant.log"; exit 1; }
}

rss_kib() { awk '/VmRSS/{print $2}' /proc/"$1"/status; }

# The inspector's event stream delay, and the agent's memory once the store holds its budget.
inspector_figures() {
  local variant=$1 iport=$2 rport=$3 pid=$4 idle=$5
  python3 - "$iport" "$rport" 300 >"$WORK/$variant-sse" <<'PY'
import http.client, socket, sys, time
iport, rport, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
sse = socket.create_connection(("127.0.0.1", iport), timeout=5)
sse.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % iport)
buf = b""
def wait_for(needle):
    global buf
    while needle not in buf:
        chunk = sse.recv(65536)
        if not chunk:
            sys.exit("event stream ended")
        buf += chunk
    buf = buf[buf.index(needle) + len(needle):]
wait_for(b"retry:")
conn = http.client.HTTPConnection("127.0.0.1", rport, timeout=5)
delays = []
for i in range(n):
    path = "/1k?sse=%d" % i
    conn.request("GET", path)
    conn.getresponse().read()
    t = time.monotonic()
    wait_for(('"path":"%s"' % path).encode())
    delays.append((time.monotonic() - t) * 1000)
delays.sort()
print("sse_delay_p50_ms %.3f" % delays[len(delays) // 2])
print("sse_delay_p99_ms %.3f" % delays[int(len(delays) * 0.99)])
print("sse_delay_max_ms %.3f" % delays[-1])
PY
  # 1 MiB uploads (sent whole: no Expect, which nginx would answer before the body) and 1 MiB
  # downloads, 256 KiB kept of each body: more than the store's 64 MiB.
  head -c $((1 << 20)) /dev/urandom >"$WORK/www/1m"
  for _ in $(seq 160); do
    curl -s -o /dev/null -H 'Expect:' --data-binary @"$WORK/www/1m" "http://127.0.0.1:$rport/upload"
    curl -s -o /dev/null "http://127.0.0.1:$rport/1m"
  done
  local full kept
  full=$(rss_kib "$pid")
  kept=$(curl -s "http://127.0.0.1:$iport/api/exchanges?limit=500" | python3 -c '
import json, sys
xs = json.load(sys.stdin)["exchanges"]
print(len(xs), "exchanges,", round(sum(min(x["request_bytes"], 262144) + min(x["response_bytes"], 262144) for x in xs) / 1048576, 1), "MiB of bodies kept")')
  {
    echo "idle_rss_KiB $idle"
    echo "full_store_rss_KiB $full ($kept)"
    echo "growth_MiB $(awk -v a="$idle" -v b="$full" 'BEGIN{printf "%.1f", (b-a)/1024}') (target: under 64)"
  } >>"$WORK/$variant-sse"
}

median() { sort -g | awk '{a[NR]=$1} END{if (NR==0) print "-"; else print a[int((NR+1)/2)]}'; }

report() {
  local variant=$1
  echo
  echo "== gateway: $variant"
  echo "inspector (event stream delay after the client's response; memory with a full store):"
  sed 's/^/  /' "$WORK/$variant-sse"
  [ "$ROUNDS" -gt 0 ] || return 0
  echo "(medians of $ROUNDS rounds; latencies in ms)"
  local base=""
  [ -z "${BASELINE:-}" ] || base=1
  printf "%-22s %12s %12s %12s %12s %8s %8s" metric direct openssh quarvel inspect q/ossh i/q
  [ -z "$base" ] || printf " %12s %8s" baseline b/ossh
  echo
  for m in ka16_rps ka16_p50 ka16_p99 ka64_rps ka64_p50 ka64_p99 nc_rps nc_p99 dl_MBps ul_MBps \
    cpu_us_per_ka_req cpu_us_per_new_conn cpu_s_per_GB peak_rss_KiB; do
    local d o q i
    d=$(cat "$WORK/$variant-direct-"* | awk -v m="$m" '$1==m{print $2}' | median)
    o=$(cat "$WORK/$variant-openssh-"* | awk -v m="$m" '$1==m{print $2}' | median)
    q=$(cat "$WORK/$variant-quarvel-"* | awk -v m="$m" '$1==m{print $2}' | median)
    i=$(cat "$WORK/$variant-inspect-"* | awk -v m="$m" '$1==m{print $2}' | median)
    printf "%-22s %12s %12s %12s %12s %8s %8s" "$m" "$d" "$o" "$q" "$i" "$(ratio "$q" "$o")" "$(ratio "$i" "$q")"
    if [ -n "$base" ]; then
      local b
      b=$(cat "$WORK/$variant-baseline-"* | awk -v m="$m" '$1==m{print $2}' | median)
      printf " %12s %8s" "$b" "$(ratio "$b" "$o")"
    fi
    echo
  done
  # The spread shows how much of a ratio is noise.
  echo "rounds (openssh | quarvel | inspect${base:+ | baseline}):"
  for m in ka16_rps ka64_rps nc_rps dl_MBps ul_MBps cpu_us_per_ka_req; do
    printf "  %-20s %s | %s | %s" "$m" "$(rounds "$variant-openssh" "$m")" "$(rounds "$variant-quarvel" "$m")" \
      "$(rounds "$variant-inspect" "$m")"
    [ -z "$base" ] || printf " | %s" "$(rounds "$variant-baseline" "$m")"
    echo
  done
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN{a+=0; b+=0; if (b>0) printf "%.2f", a/b; else print "-"}'; }

rounds() { for r in $(seq "$ROUNDS"); do awk -v m="$2" '$1==m{printf "%s ", $2}' "$WORK/$1-$r"; done; }

for v in ${VARIANTS:-nodelay stock}; do run_variant "$v"; done
