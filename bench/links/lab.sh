#!/usr/bin/env bash
# The link lab: an emulated network link between two machines made of network namespaces.
# The client side holds the agent, `ssh -N -R` and the local service; the gateway side holds
# the development service (its control API and sshd) and the public clients. Needs root.
#
#   qlab-NAME-c (client)        qlab-NAME-w (wire)                     qlab-NAME-g (gateway)
#   link0 10.213.0.2 <-veth-> toclient [linkwire] togateway <-veth-> link0 10.213.0.1
#
# linkwire carries every frame between the sides: per direction a bottleneck (rate and a
# tail-drop buffer) and a one-way delay, and a switch that drops everything silently. It is a
# packet path, not a proxy: TCP runs end to end and sees the real round-trip time and losses.
# Each lab lives only in its own namespaces, so labs never collide and the root namespace is
# left alone.
#
#   lab.sh up NAME [settings]    NAME: 1-8 of [a-z0-9]. Settings, with their defaults:
#       --rtt-ms 40              round-trip delay, half each way
#       --up-mbit 0              client -> gateway bottleneck (0: none)
#       --down-mbit 0            gateway -> client bottleneck (0: none)
#       --queue-kb 256           bottleneck buffer (a home router's), per direction
#       --shaper wire            wire: the bottleneck is in linkwire; tbf: a tbf qdisc on the
#                                client's interface shapes the uplink instead
#       --cc reno                congestion control default of the client side (reno or bbr:
#       --gateway-cc reno        the ones a namespace may default to here), and the gateway's
#       --tcp-buf-mb 32          most TCP send/receive buffer on both sides
#   lab.sh set NAME [settings]   new settings (restarts linkwire; connections ride it out)
#   lab.sh client NAME CMD...    runs CMD on the client side
#   lab.sh gateway NAME CMD...   runs CMD on the gateway side
#   lab.sh drop NAME             silent drop of every frame both ways (no reset, no error)
#   lab.sh restore NAME          ends the drop
#   lab.sh readdress NAME [ADDR] deletes the client's address and adds it (or ADDR) again
#   lab.sh counters NAME         bytes that crossed the link so far: "up N down N"
#   lab.sh validate NAME         RTT and rates measured against the settings (validate.sh)
#   lab.sh env NAME              the lab as shell assignments (LAB_CLIENT_ADDR, ...)
#   lab.sh down NAME             ends every process in the lab and removes the lab
#   lab.sh list | gc             labs on this machine | remove those whose owner is gone
# Environment: LINKLAB_BIN (directory of linkwire and linkprobe; default build/bench/links),
# LAB_OWNER (pid that owns the lab, for gc; default the caller of lab.sh up).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BIN=${LINKLAB_BIN:-$HERE/../../build/bench/links}
RUN_DIR=/run/quarvel-lab
CLIENT_ADDR=10.213.0.2
GATEWAY_ADDR=10.213.0.1

die() { echo "lab.sh: $*" >&2; exit 1; }
check_name() { [[ "$1" =~ ^[a-z0-9]{1,8}$ ]] || die "bad lab name '$1' (1-8 of [a-z0-9])"; }
dir_of() { echo "$RUN_DIR/$1"; }

load() {
  check_name "$1"
  [ -f "$(dir_of "$1")/env" ] || die "no lab named $1"
  # shellcheck disable=SC1090
  source "$(dir_of "$1")/env"
}

# Options into LAB_* settings, on top of what is already set.
parse_settings() {
  while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || die "$1 needs a value"
    case "$1" in
      --rtt-ms) LAB_RTT_MS=$2 ;;
      --up-mbit) LAB_UP_MBIT=$2 ;;
      --down-mbit) LAB_DOWN_MBIT=$2 ;;
      --queue-kb) LAB_QUEUE_KB=$2 ;;
      --shaper) LAB_SHAPER=$2 ;;
      --cc) LAB_CC=$2 ;;
      --gateway-cc) LAB_GATEWAY_CC=$2 ;;
      --tcp-buf-mb) LAB_TCP_BUF_MB=$2 ;;
      *) die "unknown option $1" ;;
    esac
    shift 2
  done
  local n='^[0-9]+(\.[0-9]+)?$'
  [[ "$LAB_RTT_MS" =~ $n && "$LAB_UP_MBIT" =~ $n && "$LAB_DOWN_MBIT" =~ $n ]] || die "bad number"
  [[ "$LAB_QUEUE_KB" =~ ^[0-9]+$ && "$LAB_TCP_BUF_MB" =~ ^[0-9]+$ ]] || die "bad size"
  [[ "$LAB_SHAPER" =~ ^(wire|tbf)$ ]] || die "bad --shaper"
  [[ "$LAB_CC" =~ ^[a-z]+$ && "$LAB_GATEWAY_CC" =~ ^[a-z]+$ ]] || die "bad congestion control"
}

write_env() {
  local f
  f="$(dir_of "$LAB_NAME")/env"
  {
    for v in LAB_NAME LAB_OWNER LAB_CLIENT_NS LAB_WIRE_NS LAB_GATEWAY_NS LAB_CLIENT_ADDR LAB_GATEWAY_ADDR \
      LAB_RTT_MS LAB_UP_MBIT LAB_DOWN_MBIT LAB_QUEUE_KB LAB_SHAPER LAB_CC LAB_GATEWAY_CC LAB_TCP_BUF_MB; do
      echo "$v=${!v}"
    done
  } >"$f.tmp"
  mv "$f.tmp" "$f"
}

kbit() { awk -v m="$1" 'BEGIN{printf "%d", m*1000}'; }
in_client() { ip netns exec "$LAB_CLIENT_NS" "$@"; }
in_gateway() { ip netns exec "$LAB_GATEWAY_NS" "$@"; }

build_topology() {
  local ns
  for ns in "$LAB_CLIENT_NS" "$LAB_WIRE_NS" "$LAB_GATEWAY_NS"; do
    ip netns add "$ns"
    # No IPv6 chatter (router solicitations, address probes) on the link.
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    ip -n "$ns" link set lo up
  done
  ip -n "$LAB_CLIENT_NS" link add link0 type veth peer name toclient netns "$LAB_WIRE_NS"
  ip -n "$LAB_GATEWAY_NS" link add link0 type veth peer name togateway netns "$LAB_WIRE_NS"
  ip -n "$LAB_WIRE_NS" link set toclient up
  ip -n "$LAB_WIRE_NS" link set togateway up
  ip -n "$LAB_CLIENT_NS" addr add "$LAB_CLIENT_ADDR/24" dev link0
  ip -n "$LAB_CLIENT_NS" link set link0 up
  ip -n "$LAB_GATEWAY_NS" addr add "$LAB_GATEWAY_ADDR/24" dev link0
  ip -n "$LAB_GATEWAY_NS" link set link0 up
  # Fixed neighbours: a cut link must look silent, not unreachable, so no ARP may fail.
  ip -n "$LAB_CLIENT_NS" neigh replace "$LAB_GATEWAY_ADDR" lladdr "$(mac_of "$LAB_GATEWAY_NS")" dev link0 nud permanent
  ip -n "$LAB_GATEWAY_NS" neigh replace "$LAB_CLIENT_ADDR" lladdr "$(mac_of "$LAB_CLIENT_NS")" dev link0 nud permanent
}

mac_of() { ip -n "$1" -o link show link0 | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p'; }

apply_host_settings() {
  local ns buf=$((LAB_TCP_BUF_MB << 20))
  # A namespace may only default to an algorithm of the allowed list; the others stay per socket.
  in_client sysctl -qw net.ipv4.tcp_congestion_control="$LAB_CC" || die "client congestion control $LAB_CC not allowed"
  in_gateway sysctl -qw net.ipv4.tcp_congestion_control="$LAB_GATEWAY_CC" ||
    die "gateway congestion control $LAB_GATEWAY_CC not allowed"
  for ns in "$LAB_CLIENT_NS" "$LAB_GATEWAY_NS"; do
    ip netns exec "$ns" sysctl -qw net.ipv4.tcp_wmem="4096 16384 $buf" net.ipv4.tcp_rmem="4096 131072 $buf"
    # Every connection starts afresh: none inherits the window limit an earlier one met.
    ip netns exec "$ns" sysctl -qw net.ipv4.tcp_no_metrics_save=1
    ip -n "$ns" tcp_metrics flush all 2>/dev/null || true
  done
  in_client tc qdisc del dev link0 root 2>/dev/null || true
  if [ "$LAB_SHAPER" = tbf ] && [ "$(kbit "$LAB_UP_MBIT")" -gt 0 ]; then
    in_client tc qdisc add dev link0 root tbf rate "$(kbit "$LAB_UP_MBIT")kbit" burst 4k limit $((LAB_QUEUE_KB * 1024))
  fi
}

# The pid in wire.pid, only while it is still that linkwire.
wire_pid() {
  local pid
  pid=$(cat "$(dir_of "$LAB_NAME")/wire.pid" 2>/dev/null) || return 1
  [ -n "$pid" ] && grep -qs linkwire "/proc/$pid/cmdline" && echo "$pid"
}

start_wire() {
  local d half_us up_kbit=0
  d=$(dir_of "$LAB_NAME")
  half_us=$(awk -v r="$LAB_RTT_MS" 'BEGIN{printf "%d", r*500}')
  [ "$LAB_SHAPER" = wire ] && up_kbit=$(kbit "$LAB_UP_MBIT")
  rm -f "$d/state"
  ip netns exec "$LAB_WIRE_NS" "$BIN/linkwire" --client toclient --gateway togateway \
    --up-delay-us "$half_us" --down-delay-us "$half_us" --up-kbit "$up_kbit" --down-kbit "$(kbit "$LAB_DOWN_MBIT")" \
    --up-queue $((LAB_QUEUE_KB * 1024)) --down-queue $((LAB_QUEUE_KB * 1024)) --state "$d/state" \
    </dev/null >>"$d/wire.log" 2>&1 &
  echo $! >"$d/wire.pid"
  for _ in $(seq 100); do
    [ "$(cat "$d/state" 2>/dev/null)" = open ] && return 0
    running "$(cat "$d/wire.pid")" || break
    sleep 0.05
  done
  die "linkwire did not start; see $d/wire.log"
}

# Running, not merely waiting to be reaped by whoever inherited it.
running() { [ -r "/proc/$1/stat" ] && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; }

stop_wire() {
  local pid
  pid=$(wire_pid) || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 100); do running "$pid" || return 0; sleep 0.02; done
  kill -KILL "$pid" 2>/dev/null || true
}

cmd_up() {
  local name=$1; shift
  check_name "$name"
  LAB_RTT_MS=40 LAB_UP_MBIT=0 LAB_DOWN_MBIT=0 LAB_QUEUE_KB=256 LAB_SHAPER=wire LAB_CC=reno LAB_GATEWAY_CC=reno
  LAB_TCP_BUF_MB=32
  parse_settings "$@"
  [ -x "$BIN/linkwire" ] || die "$BIN/linkwire is not built"
  mkdir -p "$RUN_DIR"
  mkdir "$(dir_of "$name")" 2>/dev/null || die "lab $name exists (lab.sh down $name)"
  LAB_NAME=$name LAB_OWNER=${LAB_OWNER:-$PPID}
  LAB_CLIENT_NS=qlab-$name-c LAB_WIRE_NS=qlab-$name-w LAB_GATEWAY_NS=qlab-$name-g
  LAB_CLIENT_ADDR=$CLIENT_ADDR LAB_GATEWAY_ADDR=$GATEWAY_ADDR
  write_env
  # Whatever stops this half-way takes the half-built lab down again.
  trap '[ "${UP_DONE:-0}" = 1 ] || cmd_down "$LAB_NAME" >/dev/null 2>&1' EXIT
  build_topology
  apply_host_settings
  start_wire
  UP_DONE=1
}

cmd_set() {
  local name=$1; shift
  load "$name"
  parse_settings "$@"
  write_env
  stop_wire
  apply_host_settings
  start_wire
}

# Ends every process inside a namespace, by pid: only what was started in the lab.
kill_namespace() {
  local ns=$1 sig pids
  for sig in TERM KILL; do
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [ -z "$pids" ] && return 0
    # shellcheck disable=SC2086
    kill -"$sig" $pids 2>/dev/null || true
    for _ in $(seq 150); do
      [ -z "$(ip netns pids "$ns" 2>/dev/null || true)" ] && return 0
      sleep 0.02
    done
  done
}

cmd_down() {
  local name=$1
  check_name "$name"
  LAB_NAME=$name
  stop_wire
  local ns
  for ns in "qlab-$name-c" "qlab-$name-g" "qlab-$name-w"; do
    kill_namespace "$ns"
    # Deleting a namespace takes its interfaces, and with them their veth peers.
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$(dir_of "$name")"
}

switch_wire() {
  local name=$1 sig=$2 want=$3
  load "$name"
  local pid
  pid=$(wire_pid) || die "linkwire of $name is not running"
  kill -"$sig" "$pid"
  for _ in $(seq 200); do
    [ "$(cat "$(dir_of "$name")/state" 2>/dev/null)" = "$want" ] && return 0
    sleep 0.01
  done
  die "linkwire did not switch to $want"
}

cmd_readdress() {
  local name=$1 addr=${2:-}
  load "$name"
  [ -n "$addr" ] || addr=$LAB_CLIENT_ADDR
  [[ "$addr" =~ ^10\.213\.0\.([2-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-4])$ ]] || die "ADDR must be in 10.213.0.2-254"
  in_client ip addr del "$LAB_CLIENT_ADDR/24" dev link0
  in_client ip addr add "$addr/24" dev link0
  if [ "$addr" != "$LAB_CLIENT_ADDR" ]; then
    ip -n "$LAB_GATEWAY_NS" neigh replace "$addr" lladdr "$(mac_of "$LAB_CLIENT_NS")" dev link0 nud permanent
    LAB_CLIENT_ADDR=$addr
    write_env
  fi
}

cmd_counters() {
  load "$1"
  local s=/sys/class/net/link0/statistics
  in_gateway sh -c "echo up \$(cat $s/rx_bytes) down \$(cat $s/tx_bytes)"
}

cmd_list() {
  local e
  for e in "$RUN_DIR"/*/env; do
    [ -f "$e" ] || continue
    (
      # shellcheck disable=SC1090
      source "$e"
      echo "$LAB_NAME owner=$LAB_OWNER rtt=${LAB_RTT_MS}ms up=${LAB_UP_MBIT}Mbit down=${LAB_DOWN_MBIT}Mbit" \
        "queue=${LAB_QUEUE_KB}KiB shaper=$LAB_SHAPER cc=$LAB_CC/$LAB_GATEWAY_CC"
    )
  done
}

cmd_gc() {
  local d name owner
  for d in "$RUN_DIR"/*/; do
    [ -d "$d" ] || continue
    name=$(basename "$d")
    owner=$(sed -n 's/^LAB_OWNER=//p' "$d/env" 2>/dev/null || true)
    if [ -z "$owner" ] || ! kill -0 "$owner" 2>/dev/null; then
      echo "removing lab $name (owner ${owner:-unknown} gone)"
      cmd_down "$name"
    fi
  done
}

if [ $# -lt 1 ]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 2
fi
[ "$(id -u)" = 0 ] || die "needs root (network namespaces)"
cmd=$1
shift
case "$cmd:$#" in
  up:[1-9]*) cmd_up "$@" ;;
  set:[1-9]*) cmd_set "$@" ;;
  down:1) cmd_down "$1" ;;
  client:[2-9]* | client:[1-9][0-9]*) load "$1"; shift; exec ip netns exec "$LAB_CLIENT_NS" "$@" ;;
  gateway:[2-9]* | gateway:[1-9][0-9]*) load "$1"; shift; exec ip netns exec "$LAB_GATEWAY_NS" "$@" ;;
  drop:1) switch_wire "$1" USR1 cut ;;
  restore:1) switch_wire "$1" USR2 open ;;
  readdress:1 | readdress:2) cmd_readdress "$@" ;;
  counters:1) cmd_counters "$1" ;;
  validate:1) load "$1"; exec "$HERE/validate.sh" "$1" ;;
  env:1) load "$1"; cat "$(dir_of "$1")/env" ;;
  list:0) cmd_list ;;
  gc:0) cmd_gc ;;
  *) die "bad command or arguments: $cmd $*" ;;
esac
