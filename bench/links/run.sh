#!/usr/bin/env bash
# Real-link benchmark: quarvel and OpenSSH's `ssh -N -R` side by side over the same emulated
# link and the same gateway, in interleaved rounds. Needs root, build/ (quarvel,
# quarvel-devservice, bench/links/*), nginx and curl.
#
#   bench/links/run.sh [rounds]      (default 3; about 10 minutes)
#   QUICK=1 bench/links/run.sh       one short round with smaller files (about 3 minutes)
#   SHAPER=tbf bench/links/run.sh    the uplink shaped by a tbf qdisc on the client side instead
#   PHASES="2" bench/links/run.sh    only the phases named (1, 2)
#   RESULTS=DIR bench/links/run.sh   keeps the per-round figures and every latency sample in DIR
#   QUARVEL=PATH bench/links/run.sh  another quarvel binary (an A/B of two builds)
#
# Phase 1, uplink 20 Mbit/s, 40 ms RTT: 1 KiB requests on new connections and on one keep-alive
# connection with the link idle and while one large download (public client <- local service,
# i.e. the client's uplink) runs; then 16 concurrent downloads: peak RSS of the forwarder,
# its RSS once they end, and the bytes still sent up the link after the 16 clients abort.
# Phase 2, 100 ms RTT without a rate limit: one large upload and one large download, MB/s,
# with a plain TCP transfer through the lab beside them.
# Each phase starts by validating the lab (validate.sh) and prints no figure when that fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
HERE=$ROOT/bench/links
ROUNDS=${1:-3}
QUICK=${QUICK:-0}
PHASES=${PHASES:-1 2}
[[ "$PHASES" =~ ^[12](\ [12])?$ ]] || { echo "PHASES: 1, 2 or \"1 2\"" >&2; exit 2; }
[[ "$ROUNDS" =~ ^[1-9][0-9]?$ ]] || { echo "rounds: 1-99" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "run.sh needs root (network namespaces)" >&2; exit 1; }
QUARVEL=${QUARVEL:-$ROOT/build/quarvel}
for b in "$QUARVEL" build/quarvel-devservice build/bench/links/linkwire build/bench/links/linkprobe; do
  [ -x "$b" ] || { echo "missing $b: scripts/build.sh first" >&2; exit 1; }
done
command -v nginx >/dev/null && command -v curl >/dev/null || { echo "needs nginx and curl" >&2; exit 1; }

if [ "$QUICK" = 1 ]; then
  ROUNDS=1 BIG_MB=16 PROBE_COUNT=20 HOLD_S=5 FAR_MB=32
else
  BIG_MB=64 PROBE_COUNT=50 HOLD_S=10 FAR_MB=64
fi
LAB=r$(printf '%05d' $(($$ % 100000)))
LAB_SH=$HERE/lab.sh
export LINKLAB_BIN=$ROOT/build/bench/links LAB_OWNER=$$
WORK=$(mktemp -d /tmp/quarvel-links-XXXXXX)
LPORT=8000 SPORT=9000 API_PORT=8470 SSH_PORT=2222

cleanup() {
  stop_forwarders 2>/dev/null || true
  "$LAB_SH" down "$LAB" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

client() { "$LAB_SH" client "$LAB" "$@"; }
gateway() { "$LAB_SH" gateway "$LAB" "$@"; }
log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
wait_for() { # command..., up to 10 s
  for _ in $(seq 100); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
rss_kib() { awk '/^VmRSS/{print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# --- the lab, the local service and the gateway ---------------------------------------------
"$LAB_SH" up "$LAB" --rtt-ms 40 --up-mbit 20 --queue-kb 256 --shaper "${SHAPER:-wire}"
eval "$("$LAB_SH" env "$LAB")"

mkdir -p "$WORK/www/upload" "$WORK/nginx/body"
head -c 1024 /dev/urandom >"$WORK/www/1k"
head -c $((1 << 20)) /dev/urandom >"$WORK/www/1m"
head -c $((BIG_MB << 20)) /dev/urandom >"$WORK/www/big"
head -c $((FAR_MB << 20)) /dev/urandom >"$WORK/far"
cat >"$WORK/nginx/nginx.conf" <<CONF
user root;
worker_processes 1;
daemon off;
error_log $WORK/nginx/error.log;
pid $WORK/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  keepalive_timeout 600s;
  client_body_temp_path $WORK/nginx/body;
  server {
    listen 127.0.0.1:$LPORT;
    listen $LAB_CLIENT_ADDR:$LPORT;
    root $WORK/www;
    # Uploads are answered once the whole body is in, so the client's time covers it all.
    location /upload/ { dav_methods PUT; client_max_body_size 256m; }
  }
}
CONF
"$LAB_SH" client "$LAB" nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" 2>>"$WORK/nginx/stderr" &
wait_for client curl -sf -o /dev/null "http://127.0.0.1:$LPORT/1k" || { echo "nginx did not start" >&2; exit 1; }

"$LAB_SH" gateway "$LAB" "$ROOT/build/quarvel-devservice" --state-dir "$WORK/dev" --address "$LAB_GATEWAY_ADDR" \
  --api-port "$API_PORT" --ssh-port "$SSH_PORT" --front-port 0 --token bench-token >"$WORK/dev.log" 2>&1 &
wait_for grep -q "QUARVEL_AUTHTOKEN" "$WORK/dev.log" || { echo "dev service did not start" >&2; cat "$WORK/dev.log"; exit 1; }
ssh-keygen -q -t ed25519 -N "" -f "$WORK/ssh_key"
cat "$WORK/ssh_key.pub" >>"$WORK/dev/gateway/authorized_keys"
USER_NAME=$(id -un)

mkdir -p "$WORK/home"
STARTS=0

# Both forwarders on fresh SSH connections: no state carried over from another phase's link.
start_forwarders() {
  STARTS=$((STARTS + 1))
  local out=$WORK/quarvel-$STARTS.out
  # quarvel without a terminal: its dashboard goes to a file, which names the remote port.
  "$LAB_SH" client "$LAB" env HOME="$WORK/home" QUARVEL_API="http://$LAB_GATEWAY_ADDR:$API_PORT" \
    QUARVEL_SSH_HOST="$USER_NAME@$LAB_GATEWAY_ADDR:$SSH_PORT" QUARVEL_AUTHTOKEN=bench-token \
    "$QUARVEL" http "$LPORT" </dev/null >"$out" 2>&1 &
  QPID=$!
  QPORT=""
  for _ in $(seq 300); do
    QPORT=$(grep -aos 'http://127\.0\.0\.1:[0-9]*' "$out" | head -1 | cut -d: -f3 || true)
    [ -n "$QPORT" ] && gateway curl -sf -o /dev/null "http://127.0.0.1:$QPORT/1k" && break
    QPORT=""
    sleep 0.1
  done
  [ -n "$QPORT" ] || { echo "quarvel did not come up" >&2; tail -c 2000 "$out" >&2; exit 1; }

  # OpenSSH with the cipher libssh negotiates against this sshd, so both do the same crypto.
  "$LAB_SH" client "$LAB" ssh -N -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o BatchMode=yes -o ExitOnForwardFailure=yes -c "${CIPHER:-chacha20-poly1305@openssh.com}" -i "$WORK/ssh_key" \
    -p "$SSH_PORT" -R "127.0.0.1:$SPORT:localhost:$LPORT" "$USER_NAME@$LAB_GATEWAY_ADDR" 2>>"$WORK/ssh.err" &
  SPID=$!
  wait_for gateway curl -sf -o /dev/null "http://127.0.0.1:$SPORT/1k" ||
    { echo "ssh -R did not come up" >&2; cat "$WORK/ssh.err" >&2; exit 1; }

  local tool port
  for tool in ssh quarvel; do
    port=$SPORT; [ $tool = quarvel ] && port=$QPORT
    gateway curl -s -o "$WORK/check" "http://127.0.0.1:$port/1m"
    cmp -s "$WORK/check" "$WORK/www/1m" || { echo "byte-exact check failed through $tool" >&2; exit 1; }
  done
}

# Stops both, given time to end their sessions as on any stop.
stop_forwarders() {
  local p
  for p in ${QPID:-} ${SPID:-}; do kill -TERM "$p" 2>/dev/null || true; done
  for p in ${QPID:-} ${SPID:-}; do
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
    { wait "$p"; } 2>/dev/null || true
  done
  QPID="" SPID=""
}

# --- measurements ----------------------------------------------------------------------------
port_of() { if [ "$1" = quarvel ]; then echo "$QPORT"; else echo "$SPORT"; fi; }
pid_of() { if [ "$1" = quarvel ]; then echo "$QPID"; else echo "$SPID"; fi; }
# Nearest-rank percentile of the numeric lines of a file.
pct() { grep -v error "$1" | sort -g | awk -v p="$2" '{a[NR]=$1} END{if (NR==0) {print "-"; exit}
  i=int(p/100*NR); if (i<p/100*NR) i++; if (i<1) i=1; printf "%.1f", a[i]}'; }
errors() { grep -c error "$1" || true; }
up_bytes() { "$LAB_SH" counters "$LAB" | awk '{print $2}'; }

# One prober, one request at a time, new connection and keep-alive in turn: requests never
# wait behind each other, only behind what the test puts on the link.
start_probes() { # port tag
  "$LAB_SH" gateway "$LAB" "$LINKLAB_BIN/linkprobe" http "127.0.0.1:$1" --path /1k --mode alternate \
    --count "${3:-100000}" --interval-ms 100 --out "$WORK/$2" &
  PROBE=$!
}
# The prober ends after the request under way, so a request sent under load still counts.
stop_probes() {
  kill -TERM "$PROBE" 2>/dev/null || true
  for _ in $(seq 400); do kill -0 "$PROBE" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$PROBE" 2>/dev/null || true
  wait "$PROBE" 2>/dev/null || true
}
record_probes() { # samples-file metric-prefix out
  local kind f
  for kind in new ka; do
    f=$WORK/$1-$kind
    awk -v k="$kind" '$1==k{print $2}' "$WORK/$1" >"$f"
    {
      echo "${2}_${kind}_p50 $(pct "$f" 50)"
      echo "${2}_${kind}_p90 $(pct "$f" 90)"
      echo "${2}_${kind}_p99 $(pct "$f" 99)"
      echo "${2}_${kind}_n $(grep -vc error "$f" || true)"
      echo "${2}_${kind}_errors $(errors "$f")"
    } >>"$3"
  done
}

# Small requests with the link idle.
measure_idle() { # tool out
  local samples=idle-${2##*/res-}
  start_probes "$(port_of "$1")" "$samples" $((PROBE_COUNT * 2))
  for _ in $(seq 600); do kill -0 "$PROBE" 2>/dev/null || break; sleep 0.1; done
  stop_probes
  record_probes "$samples" idle "$2"
}

# Small requests while one large download runs; the download's own rate.
measure_loaded() { # tool out
  local port; port=$(port_of "$1")
  "$LAB_SH" gateway "$LAB" curl -s -o /dev/null --max-time 300 -w '%{speed_download} %{size_download}\n' \
    "http://127.0.0.1:$port/big" >"$WORK/dl" &
  local dl=$!
  local samples=loaded-${2##*/res-}
  sleep 2
  start_probes "$port" "$samples"
  wait "$dl" || true
  stop_probes
  record_probes "$samples" loaded "$2"
  read -r speed size <"$WORK/dl" || true
  [ "${size:-0}" = $((BIG_MB << 20)) ] || echo "loaded_download_incomplete 1" >>"$2"
  echo "loaded_dl_MBps $(awk -v b="${speed:-0}" 'BEGIN{printf "%.2f", b/1e6}')" >>"$2"
}

# Waits until the uplink carries less than 16 KiB a second for two seconds (at most 120 s);
# prints the seconds it took.
wait_uplink_quiet() {
  local start last now quiet=0 t0=$SECONDS
  last=$(up_bytes)
  for _ in $(seq 240); do
    sleep 0.5
    now=$(up_bytes)
    if [ $((now - last)) -lt 8192 ]; then quiet=$((quiet + 1)); else quiet=0; fi
    last=$now
    [ $quiet -ge 4 ] && break
  done
  echo $((SECONDS - t0 - 2))
}

# 16 concurrent downloads: peak RSS, then the clients abort; bytes sent up afterwards, RSS after.
measure_many() { # tool out
  local port pid; port=$(port_of "$1"); pid=$(pid_of "$1")
  local before_rss peak=0 r pids=() i
  before_rss=$(rss_kib "$pid")
  for i in $(seq 16); do
    "$LAB_SH" gateway "$LAB" curl -s -o /dev/null --max-time 300 "http://127.0.0.1:$port/big" &
    pids+=($!)
  done
  for _ in $(seq $((HOLD_S * 10))); do
    r=$(rss_kib "$pid")
    [ "$r" -gt "$peak" ] && peak=$r
    sleep 0.1
  done
  local before after drain
  before=$(up_bytes)
  kill -KILL "${pids[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true
  drain=$(wait_uplink_quiet)
  after=$(up_bytes)
  sleep 2
  {
    echo "many_before_rss_MiB $(awk -v k="$before_rss" 'BEGIN{printf "%.1f", k/1024}')"
    echo "many_peak_rss_MiB $(awk -v k="$peak" 'BEGIN{printf "%.1f", k/1024}')"
    echo "many_after_rss_MiB $(awk -v k="$(rss_kib "$pid")" 'BEGIN{printf "%.1f", k/1024}')"
    echo "many_up_after_abort_MB $(awk -v a="$before" -v b="$after" 'BEGIN{printf "%.2f", (b-a)/1e6}')"
    echo "many_drain_s $drain"
  } >>"$2"
}

# One upload and one download at distance, MB/s.
measure_far() { # tool out ("direct": plain TCP to nginx through the lab)
  local url
  if [ "$1" = direct ]; then url="http://$LAB_CLIENT_ADDR:$LPORT"; else url="http://127.0.0.1:$(port_of "$1")"; fi
  local up down
  up=$(gateway curl -s -o /dev/null --max-time 300 -w '%{speed_upload} %{size_upload}' -T "$WORK/far" "$url/upload/far")
  down=$(gateway curl -s -o /dev/null --max-time 300 -w '%{speed_download} %{size_download}' "$url/upload/far")
  [ "${up#* }" = $((FAR_MB << 20)) ] && [ "${down#* }" = $((FAR_MB << 20)) ] || echo "far_incomplete 1" >>"$2"
  echo "far_up_MBps $(awk -v b="${up% *}" 'BEGIN{printf "%.2f", b/1e6}')" >>"$2"
  echo "far_down_MBps $(awk -v b="${down% *}" 'BEGIN{printf "%.2f", b/1e6}')" >>"$2"
}

order() { if [ $(($1 % 2)) = 1 ]; then echo "ssh quarvel"; else echo "quarvel ssh"; fi; }

validate_or_stop() {
  if ! "$LAB_SH" validate "$LAB" | tee -a "$WORK/validation" >&2; then
    echo "the lab is outside its tolerance: no figures" >&2
    exit 1
  fi
}

congestion() { # side: which algorithm its TCP sockets on the link use
  "$LAB_SH" "$1" "$LAB" ss -tinH state established 2>/dev/null |
    grep -oE '\b(reno|cubic|bbr)\b' | sort | uniq -c | awk '{printf "%s%s x%s", s, $2, $1; s=", "}'
}

phase1() {
  log "phase 1: 20 Mbit/s up, 40 ms RTT, $ROUNDS round(s)"
  validate_or_stop
  start_forwarders
  CC_CLIENT=$(congestion client) CC_GATEWAY=$(congestion gateway)
  local r tool
  for r in $(seq "$ROUNDS"); do
    for tool in $(order "$r"); do
      log "round $r: $tool idle"
      measure_idle "$tool" "$WORK/res-$tool-$r"
    done
    for tool in $(order "$r"); do
      log "round $r: $tool under a download"
      measure_loaded "$tool" "$WORK/res-$tool-$r"
    done
    for tool in $(order "$r"); do
      log "round $r: $tool 16 downloads"
      measure_many "$tool" "$WORK/res-$tool-$r"
    done
  done
  stop_forwarders
}

phase2() {
  log "phase 2: 100 ms RTT, no rate limit"
  "$LAB_SH" set "$LAB" --rtt-ms 100 --up-mbit 0
  validate_or_stop
  start_forwarders
  CC_CLIENT=$(congestion client) CC_GATEWAY=$(congestion gateway)
  local r tool
  for r in $(seq "$ROUNDS"); do
    for tool in direct $(order "$r"); do
      log "round $r: $tool at distance"
      measure_far "$tool" "$WORK/res-$tool-$r"
    done
  done
}

for phase in $PHASES; do "phase$phase"; done
[ -z "${RESULTS:-}" ] || { mkdir -p "$RESULTS"; cp "$WORK"/res-* "$WORK"/idle-* "$WORK"/loaded-* "$WORK/validation" "$RESULTS"/ 2>/dev/null || true; }

# --- the table -----------------------------------------------------------------------------
values() { for r in $(seq "$ROUNDS"); do awk -v m="$2" '$1==m{print $2}' "$WORK/res-$1-$r" 2>/dev/null; done; }
# "median [min-max]" over the rounds.
summary() {
  values "$1" "$2" | grep -v '^-$' | sort -g | awk '{a[NR]=$1} END{if (NR==0) {print "-"; exit}
    m=a[int((NR+1)/2)]; if (NR==1) print m; else printf "%s [%s-%s]", m, a[1], a[NR]}'
}
median() { values "$1" "$2" | grep -v '^-$' | sort -g | awk '{a[NR]=$1} END{if (NR) print a[int((NR+1)/2)]}'; }
row() { # label metric
  local s q ratio
  s=$(summary ssh "$2") q=$(summary quarvel "$2")
  ratio=$(awk -v s="$(median ssh "$2")" -v q="$(median quarvel "$2")" 'BEGIN{if (s+0>0) printf "%.2f", q/s; else print "-"}')
  printf '%-40s %22s %22s %6s\n' "$1" "$s" "$q" "$ratio"
}

echo
echo "== quarvel vs ssh -N -R over an emulated link ($ROUNDS round(s), interleaved; median [min-max] of rounds)"
echo "lab: packet delay line between network namespaces; bottleneck in $LAB_SHAPER with a 256 KiB buffer;"
echo "     TCP buffers up to $LAB_TCP_BUF_MB MiB, no cached metrics; congestion control: client side $LAB_CC (sockets on the link:"
echo "     $CC_CLIENT), gateway side $LAB_GATEWAY_CC ($CC_GATEWAY)"
sed 's/^/validation: /' "$WORK/validation"
echo
table1() {
  printf '%-40s %22s %22s %6s\n' "20 Mbit/s up, 40 ms RTT" "ssh -N -R" "quarvel" "q/ssh"
  local phase kind label p
  for phase in idle loaded; do
    for kind in new ka; do
      label="new connection"; [ $kind = ka ] && label="keep-alive"
      for p in p50 p90 p99; do row "1 KiB $label, ${phase/loaded/under dl} $p ms" "${phase}_${kind}_$p"; done
      row "  (samples per round)" "${phase}_${kind}_n"
    done
  done
  row "download MB/s (link 2.5)" loaded_dl_MBps
  row "16 downloads: RSS before MiB" many_before_rss_MiB
  row "16 downloads: peak RSS MiB" many_peak_rss_MiB
  row "16 downloads: RSS after MiB" many_after_rss_MiB
  row "after abort: MB sent up" many_up_after_abort_MB
  row "after abort: seconds to quiet" many_drain_s
  echo
}

table2() {
  printf '%-40s %22s %22s %6s %20s\n' "100 ms RTT, no limit" "ssh -N -R" "quarvel" "q/ssh" "plain TCP"
  local m label
  for m in far_up_MBps far_down_MBps; do
    label="upload MB/s ($FAR_MB MiB)"; [ $m = far_down_MBps ] && label="download MB/s ($FAR_MB MiB)"
    printf '%s %20s\n' "$(row "$label" "$m")" "$(summary direct "$m")"
  done
  echo
}

for phase in $PHASES; do "table$phase"; done
if cat "$WORK"/res-* | grep -q incomplete; then echo "warning: some transfers did not complete (see *_incomplete)"; fi
if cat "$WORK"/res-* | grep -E '_errors [1-9]' >/dev/null; then
  echo "probe errors per round:"; grep -H -E '_errors [1-9]' "$WORK"/res-* | sed "s|$WORK/res-||"
fi
