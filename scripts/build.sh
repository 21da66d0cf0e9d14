#!/usr/bin/env bash
# Builds quarvel into build/ (or into the directory given as $1 with extra CMake arguments).
#   scripts/build.sh                       normal build in build/
#   scripts/build.sh build-asan -DQUARVEL_SANITIZE=address
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"
shift || true
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
