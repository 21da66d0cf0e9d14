#!/usr/bin/env bash
# Checks that the agent's folders include each other only downwards. The layer order comes
# from QUARVEL_LAYERS in CMakeLists.txt (bottom first): a folder of src/ may include itself and
# the folders before it. devservice/ may include only state/ of the agent. Prints the
# folder-to-folder include graph with counts, then every include against the order; exits 1
# when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

layers=$(sed -n 's/^set(QUARVEL_LAYERS \(.*\))$/\1/p' CMakeLists.txt)
if [ -z "$layers" ]; then
  echo "check-layers: no QUARVEL_LAYERS in CMakeLists.txt" >&2
  exit 1
fi

# "<file> <from> <to> <bracket>" for every #include "<folder>/..." or <<folder>/...> in src/ and
# devservice/, whatever the file's extension: src/ is on the include path, so both forms reach
# the agent's folders.
edges() {
  grep -rHIoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^">/]+/' src devservice |
    awk '{
      colon = index($0, ":"); file = substr($0, 1, colon - 1)
      n = split(file, part, "/")
      from = (part[1] == "devservice") ? "devservice" : ((n > 2) ? part[2] : "src")
      match($0, /[<"][^">\/]+\/$/)
      print file, from, substr($0, RSTART + 1, RLENGTH - 2), substr($0, RSTART, 1)
    }'
}

awk -v layers="$layers" -v folders="$(cd src && ls -d */ | tr -d / | tr '\n' ' ')" '
  BEGIN {
    n = split(layers, order, " ")
    for (i = 1; i <= n; i++) rank[order[i]] = i
    split(folders, f, " ")
    for (i in f) folder[f[i]] = 1
    bad = 0
  }
  {
    file = $1; from = $2; to = $3
    if ($4 == "<" && !(to in folder)) next  # a system or library header such as <sys/stat.h>
    count[from " -> " to]++
    allowed = (from == "devservice") ? (to == "state") : ((from in rank) && (to in rank) && rank[to] <= rank[from])
    if (!allowed) {
      wrong[++bad] = file ": includes " to "/ (" from " may not)"
    }
  }
  END {
    printf "layers, bottom first: %s; devservice/ may include state/\n", layers
    print "include graph (from -> to: includes):"
    m = 0
    for (e in count) keys[++m] = e
    for (i = 2; i <= m; i++) {  # insertion sort: awk has no portable sort
      k = keys[i]
      for (j = i - 1; j >= 1 && keys[j] > k; j--) keys[j + 1] = keys[j]
      keys[j + 1] = k
    }
    for (i = 1; i <= m; i++) printf "  %-22s %4d\n", keys[i], count[keys[i]]
    if (bad == 0) {
      print "no include against the layers"
      exit 0
    }
    printf "%d include(s) against the layers:\n", bad
    for (i = 1; i <= bad; i++) print "  " wrong[i]
    exit 1
  }
' < <(edges)
