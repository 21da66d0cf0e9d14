#!/usr/bin/env bash
# Builds a release executable of the given version and lays it out as the release server
# serves it, so any static file server with OUTDIR as its root can answer an update:
#   OUTDIR/downloads/agent/quarvel-<os>-<arch>
#   OUTDIR/downloads/agent/SHA256SUMS        ("<sha256>  <asset>" lines)
# The build lives in build-release/<VERSION> (or $QUARVEL_RELEASE_BUILD) and is reused.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: scripts/release.sh VERSION OUTDIR" >&2
  exit 1
fi
version="$1"
outdir="$2"
# The version ends up in a C string literal; keep it to what version texts are made of.
if ! [[ "$version" =~ ^[0-9A-Za-z.+-]+$ ]]; then
  echo "release.sh: bad version: $version" >&2
  exit 1
fi

case "$(uname -s)" in
  Linux) os=linux ;;
  Darwin) os=darwin ;;
  *) echo "release.sh: unsupported system $(uname -s)" >&2; exit 1 ;;
esac
case "$(uname -m)" in
  x86_64 | amd64) arch=amd64 ;;
  aarch64 | arm64) arch=arm64 ;;
  *) echo "release.sh: unsupported processor $(uname -m)" >&2; exit 1 ;;
esac
asset="quarvel-$os-$arch"

src="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUARVEL_RELEASE_BUILD:-$src/build-release/$version}"
mkdir -p "$outdir/downloads/agent"
outdir="$(cd "$outdir" && pwd)"

mkdir -p "$build"
# Several build trees may ask for the same release at once; one builds, the others wait.
if command -v flock >/dev/null; then
  exec 9>"$build/.lock"
  flock 9
fi
if ! grep -qx "QUARVEL_VERSION:STRING=$version" "$build/CMakeCache.txt" 2>/dev/null; then
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUARVEL_TESTS=OFF \
    -DQUARVEL_VERSION="$version" >/dev/null
fi
cmake --build "$build" --target quarvel -j"$(nproc)" >/dev/null

dest="$outdir/downloads/agent"
install -m 0755 "$build/quarvel" "$dest/$asset.tmp"
mv -f "$dest/$asset.tmp" "$dest/$asset"
sha256() { if command -v sha256sum >/dev/null; then sha256sum "$@"; else shasum -a 256 "$@"; fi; }
(cd "$dest" && sha256 "$asset" >SHA256SUMS.tmp && mv -f SHA256SUMS.tmp SHA256SUMS)
echo "$dest/$asset"
