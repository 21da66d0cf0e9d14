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

# "<file> <from> <to>" for every #include "<folder>/..." in src/ and devservice/.
edges() {
  grep -rHoE --include='*.h' --include='*.cpp' --include='*.inc' '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"/]+/' src devservice |
    sed -E 's#^(([^/]+)/([^/:]+)/[^:]*|(devservice)/[^:]*):.*"([^"/]+)/$#\1 \2\4 \3 \5#' |
    awk '{ from = ($2 == "src") ? $3 : "devservice"; print $1, from, $NF }'
}

awk -v layers="$layers" '
  BEGIN {
    n = split(layers, order, " ")
    for (i = 1; i <= n; i++) rank[order[i]] = i
    bad = 0
  }
  {
    file = $1; from = $2; to = $3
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
