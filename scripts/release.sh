#!/usr/bin/env bash
# Builds a release executable of the given version and lays it out as the release server
# serves it, so any static file server with OUTDIR as its root can answer an update and an
# install:
#   OUTDIR/downloads/agent/quarvel-<os>-<arch>
#   OUTDIR/downloads/agent/quarvel_<version>_<arch>.deb    (Linux: the Debian package)
#   OUTDIR/downloads/agent/SHA256SUMS        ("<sha256>  <file>" lines)
#   OUTDIR/install.sh                        (installs from API/downloads/agent)
# API is the control-API base URL the install script fetches from; by default the service's.
# The build lives in build-release/<VERSION> (or $QUARVEL_RELEASE_BUILD) and is reused.
set -euo pipefail
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: scripts/release.sh VERSION OUTDIR [API]" >&2
  exit 1
fi
version="$1"
outdir="$2"
src="$(cd "$(dirname "$0")/.." && pwd)"
# The agent's own default, so the two never disagree.
api="${3:-$(sed -n 's/.*kDefaultAPI = "\(.*\)";.*/\1/p' "$src/src/state/config.h")}"
# The version ends up in a C string literal and in the package's name and control file: keep
# it to what version texts are made of, starting with a digit as dpkg requires.
if ! [[ "$version" =~ ^[0-9][0-9A-Za-z.+-]*$ ]]; then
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
# The URL is written into the script between single quotes, by sed.
url_re="^https?://[^[:space:]'\\\\|&]+\$"
if ! [[ "$api" =~ $url_re ]]; then
  echo "release.sh: bad control-API base URL: $api" >&2
  exit 1
fi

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
files=("$asset")
if [ "$os" = linux ] && command -v dpkg-deb >/dev/null; then
  deb="$("$src/scripts/package-deb.sh" "$build/quarvel" "$version" "$dest")"
  files+=("$(basename "$deb")")
elif [ "$os" = linux ]; then
  echo "release.sh: no dpkg-deb here, so no Debian package (apt-get install dpkg-dev)" >&2
fi
sha256() { if command -v sha256sum >/dev/null; then sha256sum "$@"; else shasum -a 256 "$@"; fi; }
(cd "$dest" && sha256 "${files[@]}" >SHA256SUMS.tmp && mv -f SHA256SUMS.tmp SHA256SUMS)
sed "s|__QUARVEL_API__|$api|" "$src/dist/install.sh" >"$outdir/install.sh.tmp"
mv -f "$outdir/install.sh.tmp" "$outdir/install.sh"
echo "$dest/$asset"
