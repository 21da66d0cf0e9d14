#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs the sniffer target for a
# bounded time: QUARVEL_FUZZ_SECONDS (default 60). Inputs it finds go to build-fuzz/corpus/;
# a crash leaves its input in build-fuzz/ and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${QUARVEL_FUZZ_SECONDS:-60}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUARVEL_FUZZ=ON -DQUARVEL_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target sniffer_fuzz
mkdir -p build-fuzz/corpus/sniffer
echo "== fuzz sniffers for ${seconds}s"
build-fuzz/tests/fuzz/sniffer_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -dict=tests/fuzz/http.dict -artifact_prefix=build-fuzz/ -print_final_stats=1 \
  build-fuzz/corpus/sniffer tests/fuzz/corpus/sniffer
