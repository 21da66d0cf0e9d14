#!/usr/bin/env bash
# Dead paths over the link lab: how fast quarvel and `ssh -N -R` (ServerAliveInterval=10,
# ServerAliveCountMax=2) notice that every packet is dropped silently, and how fast the public
# side is served again once the path is back. Both run side by side over the same lab and the
# same gateway, and meet the same drop. Needs root, build/ (quarvel, quarvel-devservice,
# bench/links/*), nginx and curl.
#
#   bench/links/outage.sh [rounds]     (default 3; about 3 minutes a round)
#   DROP_S=45 bench/links/outage.sh    seconds the path stays dead (default 45)
#   KINDS="idle" bench/links/outage.sh only the kinds named (idle, traffic, readdress)
#   RESULTS=DIR bench/links/outage.sh  keeps the raw samples (polls, connections, logs) in DIR
#   BIN=path bench/links/outage.sh     another agent binary (default build/quarvel)
#
# Kinds, one drop each per round:
#   idle      nothing flows; the public side is polled from the moment the path is back
#   traffic   a public client polls every 200 ms and a slow download runs through each
#             tunnel, across the drop
#   readdress the client's address moves (deleted, another one added) instead of a drop; the
#             public side is polled throughout
# Figures: drop -> redial attempt (the forwarder's first new TCP connection to the gateway, seen
# by ss every 50 ms), path back -> serving again (first public request answered), both in seconds.
# ssh runs in a shell loop that restarts it at once after a long run and 1 s after a quick
# failure (a supervisor would), with ConnectTimeout=10 like the agent's dial.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
HERE=$ROOT/bench/links
ROUNDS=${1:-3}
DROP_S=${DROP_S:-45}
KINDS=${KINDS:-idle traffic readdress}
[[ "$ROUNDS" =~ ^[1-9][0-9]?$ ]] || { echo "rounds: 1-99" >&2; exit 2; }
[[ "$DROP_S" =~ ^[1-9][0-9]{0,2}$ ]] || { echo "DROP_S: 1-999" >&2; exit 2; }
for k in $KINDS; do [[ "$k" =~ ^(idle|traffic|readdress)$ ]] || { echo "unknown kind $k" >&2; exit 2; }; done
[ "$(id -u)" = 0 ] || { echo "outage.sh needs root (network namespaces)" >&2; exit 1; }
BIN=${BIN:-$ROOT/build/quarvel}
for b in "$BIN" build/quarvel-devservice build/bench/links/linkwire build/bench/links/linkprobe; do
  [ -x "$b" ] || { echo "missing $b: scripts/build.sh first" >&2; exit 1; }
done
if ! command -v nginx >/dev/null || ! command -v curl >/dev/null; then echo "needs nginx and curl" >&2; exit 1; fi

LAB=o$(printf '%05d' $(($$ % 100000)))
LAB_SH=$HERE/lab.sh
export LINKLAB_BIN=$ROOT/build/bench/links LAB_OWNER=$$
WORK=$(mktemp -d /tmp/quarvel-outage-XXXXXX)
LPORT=8000 SPORT=9000 API_PORT=8470 SSH_PORT=2222
BG=()

cleanup() {
  local p
  for p in "${BG[@]}"; do kill "$p" 2>/dev/null || true; done
  "$LAB_SH" down "$LAB" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# lab.sh execs the command, so "$LAB_SH" ... & gives the command's own pid (a function would
# give a subshell's, and killing that would leave the command running).
client() { "$LAB_SH" client "$LAB" "$@"; }
gateway() { "$LAB_SH" gateway "$LAB" "$@"; }
log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
wait_for() { # seconds command...
  local n=$(($1 * 10)); shift
  for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# --- the lab, the local service, the gateway and both forwarders ----------------------------
"$LAB_SH" up "$LAB" --rtt-ms 40 --up-mbit 20
eval "$("$LAB_SH" env "$LAB")"
"$LAB_SH" validate "$LAB" | tee "$WORK/validation" >&2 || { echo "the lab is outside its tolerance" >&2; exit 1; }

mkdir -p "$WORK/www" "$WORK/nginx"
head -c 1024 /dev/urandom >"$WORK/www/1k"
head -c $((256 << 20)) /dev/zero >"$WORK/www/big"
cat >"$WORK/nginx/nginx.conf" <<CONF
user root;
worker_processes 1;
daemon off;
error_log $WORK/nginx/error.log;
pid $WORK/nginx/nginx.pid;
events { worker_connections 256; }
http {
  access_log off;
  server { listen 127.0.0.1:$LPORT; root $WORK/www; }
}
CONF
"$LAB_SH" client "$LAB" nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" 2>>"$WORK/nginx/stderr" &
BG+=($!)
wait_for 10 client curl -sf -o /dev/null "http://127.0.0.1:$LPORT/1k" || { echo "nginx did not start" >&2; exit 1; }

"$LAB_SH" gateway "$LAB" "$ROOT/build/quarvel-devservice" --state-dir "$WORK/dev" --address "$LAB_GATEWAY_ADDR" \
  --api-port "$API_PORT" --ssh-port "$SSH_PORT" --front-port 0 --token bench-token >"$WORK/dev.log" 2>&1 &
BG+=($!)
wait_for 15 grep -q "QUARVEL_AUTHTOKEN" "$WORK/dev.log" || { echo "dev service did not start" >&2; cat "$WORK/dev.log"; exit 1; }
ssh-keygen -q -t ed25519 -N "" -f "$WORK/ssh_key"
cat "$WORK/ssh_key.pub" >>"$WORK/dev/gateway/authorized_keys"
USER_NAME=$(id -un)

mkdir -p "$WORK/home"
"$LAB_SH" client "$LAB" env HOME="$WORK/home" QUARVEL_API="http://$LAB_GATEWAY_ADDR:$API_PORT" \
  QUARVEL_SSH_HOST="$USER_NAME@$LAB_GATEWAY_ADDR:$SSH_PORT" QUARVEL_AUTHTOKEN=bench-token \
  "$BIN" http "$LPORT" </dev/null >"$WORK/quarvel.out" 2>&1 &
BG+=($!)
QPORT=""
for _ in $(seq 300); do
  QPORT=$(grep -aos 'http://127\.0\.0\.1:[0-9]*' "$WORK/quarvel.out" | head -1 | cut -d: -f3 || true)
  [ -n "$QPORT" ] && gateway curl -sf -o /dev/null "http://127.0.0.1:$QPORT/1k" && break
  QPORT=""
  sleep 0.1
done
[ -n "$QPORT" ] || { echo "quarvel did not come up" >&2; tail -c 2000 "$WORK/quarvel.out" >&2; exit 1; }

cat >"$WORK/ssh-loop.sh" <<LOOP
while :; do
  start=\$(date +%s)
  ssh -N -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes \
    -o ExitOnForwardFailure=yes -o ServerAliveInterval=10 -o ServerAliveCountMax=2 -o ConnectTimeout=10 \
    -i "$WORK/ssh_key" -p "$SSH_PORT" -R "127.0.0.1:$SPORT:localhost:$LPORT" "$USER_NAME@$LAB_GATEWAY_ADDR" \
    2>>"$WORK/ssh.err"
  echo "exit \$((\$(date +%s%N) / 1000000))" >>"$WORK/ssh.exits"
  [ \$((\$(date +%s) - start)) -ge 5 ] || sleep 1
done
LOOP
"$LAB_SH" client "$LAB" bash "$WORK/ssh-loop.sh" &
BG+=($!)
wait_for 15 gateway curl -sf -o /dev/null "http://127.0.0.1:$SPORT/1k" || { echo "ssh -R did not come up" >&2; cat "$WORK/ssh.err" >&2; exit 1; }

# --- watchers --------------------------------------------------------------------------------
# Every 50 ms, the forwarders' TCP connections to the gateway, in any state: "<ms> tool port"
# (the local port, so a new connection shows as a new port).
"$LAB_SH" client "$LAB" bash -c "while :; do t=\$((\$(date +%s%N) / 1000000)); ss -tnpH '( dport = :$SSH_PORT )' |
  sed -nE 's/.* [0-9.]+:([0-9]+) +[0-9.]+:[0-9]+ +users:\(\(\"(quarvel|ssh)\".*/\\2 \\1/p' | sed \"s/^/\$t /\";
  sleep 0.05; done" >"$WORK/conns" &
BG+=($!)

# Polls a public port every 200 ms (0.7 s limit each): "<ms> ok|fail".
start_poller() { # port file
  "$LAB_SH" gateway "$LAB" bash -c "while :; do
      if curl -sf -o /dev/null --max-time 0.7 http://127.0.0.1:$1/1k; then r=ok; else r=fail; fi
      echo \"\$((\$(date +%s%N) / 1000000)) \$r\"; sleep 0.2; done" >"$2" &
  POLLERS+=($!)
}
stop_pollers() {
  local p
  for p in "${POLLERS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  POLLERS=()
}
# A slow download through each tunnel, so bytes are in flight from the agent when the path dies.
start_downloads() {
  local p
  for p in "$QPORT" "$SPORT"; do
    "$LAB_SH" gateway "$LAB" curl -s -o /dev/null --limit-rate 200k --max-time 600 "http://127.0.0.1:$p/big" &
    DOWNLOADS+=($!)
  done
}
stop_downloads() {
  local p
  for p in "${DOWNLOADS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  DOWNLOADS=()
}

# How long after $2 (ms) the tool first had a connection with a port it did not have before;
# "-" when never.
redial_after() { # tool ms
  awk -v tool="$1" -v t="$2" '$2!=tool {next} $1<t {old[$3]=1; next} !($3 in old) {printf "%.1f", ($1-t)/1000; found=1; exit}
    END{if (!found) print "-"}' "$WORK/conns"
}
# First answered request at or after $2 (ms); "-" when never.
serving_after() { # pollfile ms
  awk -v t="$2" '$2=="ok" && $1>=t {printf "%.1f", ($1-t)/1000; found=1; exit} END{if (!found) print "-"}' "$1"
}
# Waits until both public sides answer (at most 90 s).
both_serving() {
  wait_for 90 gateway curl -sf -o /dev/null --max-time 1 "http://127.0.0.1:$QPORT/1k" &&
    wait_for 90 gateway curl -sf -o /dev/null --max-time 1 "http://127.0.0.1:$SPORT/1k"
}

POLLERS=() DOWNLOADS=()
one_outage() { # kind round
  local kind=$1 r=$2 t_drop t_back
  local qpoll=$WORK/poll-q-$kind-$r spoll=$WORK/poll-s-$kind-$r
  both_serving || { echo "a forwarder is not serving before round $r" >&2; exit 1; }
  sleep 3
  if [ "$kind" != idle ]; then
    start_poller "$QPORT" "$qpoll"
    start_poller "$SPORT" "$spoll"
  fi
  [ "$kind" = traffic ] && start_downloads && sleep 3
  if [ "$kind" = readdress ]; then
    local addr=10.213.0.$((10 + r % 2))  # another address each round, and back
    t_drop=$(now_ms)
    "$LAB_SH" readdress "$LAB" "$addr"
    t_back=$t_drop
  else
    t_drop=$(now_ms)
    "$LAB_SH" drop "$LAB"
    sleep "$DROP_S"
    [ "$kind" = idle ] && { start_poller "$QPORT" "$qpoll"; start_poller "$SPORT" "$spoll"; }
    t_back=$(now_ms)
    "$LAB_SH" restore "$LAB"
  fi
  sleep 2
  both_serving || true
  sleep 1
  stop_pollers
  stop_downloads
  {
    echo "${kind}_redial $(redial_after quarvel "$t_drop")"
    echo "${kind}_serving $(serving_after "$qpoll" "$t_back")"
  } >>"$WORK/res-quarvel-$r"
  {
    echo "${kind}_redial $(redial_after ssh "$t_drop")"
    echo "${kind}_serving $(serving_after "$spoll" "$t_back")"
  } >>"$WORK/res-ssh-$r"
}

for r in $(seq "$ROUNDS"); do
  for kind in $KINDS; do
    log "round $r: $kind"
    one_outage "$kind" "$r"
  done
done

[ -z "${RESULTS:-}" ] || { mkdir -p "$RESULTS"; cp "$WORK"/res-* "$WORK"/poll-* "$WORK/conns" "$WORK"/*.err "$WORK/dev.log" \
  "$WORK/validation" "$RESULTS"/ 2>/dev/null || true; tail -c 20000 "$WORK/quarvel.out" >"$RESULTS/quarvel.tail"; }

# --- the table -----------------------------------------------------------------------------
values() { for r in $(seq "$ROUNDS"); do awk -v m="$2" '$1==m{print $2}' "$WORK/res-$1-$r" 2>/dev/null; done; }
summary() { # "median [min-max]" over the rounds; "-" counts as never
  values "$1" "$2" | awk '$1=="-"{never++; next} {print}' | sort -g | awk -v n="$ROUNDS" '{a[NR]=$1}
    END{if (NR==0) {print "never"; exit} m=a[int((NR+1)/2)]; s=(NR==1) ? m : sprintf("%s [%s-%s]", m, a[1], a[NR]);
      if (NR<n) s=s " (" n-NR " never)"; print s}'
}
row() { printf '%-44s %24s %24s\n' "$1" "$(summary ssh "$2")" "$(summary quarvel "$2")"; }

echo
echo "== dead paths: quarvel vs ssh -N -R (ServerAlive 10 s x 2) over the link lab ($ROUNDS round(s); median [min-max] s)"
echo "lab: 40 ms RTT, 20 Mbit/s up; drops last ${DROP_S} s and are silent both ways (no reset)"
sed 's/^/validation: /' "$WORK/validation"
echo
printf '%-44s %24s %24s\n' "" "ssh -N -R" "quarvel"
for kind in $KINDS; do
  case $kind in
    idle) row "idle: drop -> redial attempt" idle_redial; row "idle: path back -> serving again" idle_serving ;;
    traffic)
      row "traffic: drop -> redial attempt" traffic_redial
      row "traffic: path back -> serving again" traffic_serving
      ;;
    readdress)
      row "address moved -> redial attempt" readdress_redial
      row "address moved -> serving again" readdress_serving
      ;;
  esac
done
