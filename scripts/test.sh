#!/usr/bin/env bash
# Installs what is missing, checks the include layers, builds, and runs the whole test suite
# twice: a normal build and an AddressSanitizer + UBSan build made with clang, which also
# checks the lock annotations. QUARVEL_TSAN=1 adds a ThreadSanitizer run.
# It includes the tests that change this machine (install and purge the Debian package, add
# and remove its system user); they need root.
set -euo pipefail
cd "$(dirname "$0")/.."
export QUARVEL_SYSTEM_TESTS=1
scripts/install-deps.sh
scripts/check-layers.sh

run_suite() {
  local dir="$1"
  shift
  echo "== build $dir"
  scripts/build.sh "$dir" "$@"
  echo "== test $dir"
  (cd "$dir" && ctest --output-on-failure -j2)
}

run_suite build
run_suite build-asan -DQUARVEL_SANITIZE=address -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
if [ "${QUARVEL_TSAN:-0}" = "1" ]; then
  run_suite build-tsan -DQUARVEL_SANITIZE=thread
fi
QUARVEL_FUZZ_SECONDS="${QUARVEL_FUZZ_SECONDS:-60}" scripts/fuzz.sh
