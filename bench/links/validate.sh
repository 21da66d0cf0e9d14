#!/usr/bin/env bash
# Measures a lab's link against its settings before any figure taken over it is trusted:
# round-trip time of small TCP messages (within +-5 ms of the setting) and the goodput of a
# bulk TCP transfer through each rate-limited direction (within +-10 %). A direction without a
# limit gets its plain-TCP rate printed, to show the lab is not what limits a tunnel there.
# Prints one line per figure; status 1 when one is outside its tolerance.
#   bench/links/validate.sh NAME      (called by lab.sh validate)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BIN=${LINKLAB_BIN:-$HERE/../../build/bench/links}
NAME=$1
eval "$("$HERE/lab.sh" env "$NAME")"
SECONDS_PER_RATE=${VALIDATE_SECONDS:-5}

out=$(mktemp)
"$HERE/lab.sh" gateway "$NAME" "$BIN/linkprobe" serve "$LAB_GATEWAY_ADDR:0" >"$out" &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 100); do grep -q listening "$out" && break; sleep 0.05; done
port=$(awk '/listening/{split($2, a, ":"); print a[2]}' "$out")
[ -n "$port" ] || { echo "validate: probe server did not start" >&2; exit 1; }
far=$LAB_GATEWAY_ADDR:$port
probe() { timeout 60 "$HERE/lab.sh" client "$NAME" "$BIN/linkprobe" "$@"; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

status=0
ping=$(probe ping "$far" --count 20 --interval-ms 20)
rtt=$(field median "$ping")
verdict=$(awk -v m="$rtt" -v s="$LAB_RTT_MS" 'BEGIN{d=m-s; print (d <= 5 && d >= -5) ? "ok" : "OUT OF TOLERANCE"}')
[ "$verdict" = ok ] || status=1
printf 'lab %s  rtt: set %s ms, measured median %s ms (min %s, max %s): %s\n' "$NAME" "$LAB_RTT_MS" "$rtt" \
  "$(field min "$ping")" "$(field max "$ping")" "$verdict"

check_rate() {
  local direction=$1 set=$2 result rate
  result=$(probe rate "$far" "--$direction" --seconds "$SECONDS_PER_RATE" --warmup-ms 2000)
  rate=$(field rate_mbit "$result")
  if awk -v s="$set" 'BEGIN{exit !(s > 0)}'; then
    verdict=$(awk -v m="$rate" -v s="$set" 'BEGIN{r=m/s; print (r >= 0.9 && r <= 1.1) ? "ok" : "OUT OF TOLERANCE"}')
    [ "$verdict" = ok ] || status=1
    printf 'lab %s  %-4s rate: set %s Mbit/s, TCP goodput %s Mbit/s (%s%%): %s\n' "$NAME" "$direction" "$set" "$rate" \
      "$(awk -v m="$rate" -v s="$set" 'BEGIN{printf "%.1f", 100*m/s}')" "$verdict"
  else
    printf 'lab %s  %-4s rate: no limit, plain TCP through the lab %s Mbit/s (%.1f MB/s)\n' "$NAME" "$direction" "$rate" \
      "$(awk -v m="$rate" 'BEGIN{print m/8}')"
  fi
}
check_rate up "$LAB_UP_MBIT"
check_rate down "$LAB_DOWN_MBIT"
exit $status
