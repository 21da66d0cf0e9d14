#!/usr/bin/env bash
# Installs every Debian package that the build, the release and package scripts, the tests,
# the demo and the benchmarks need.
# Idempotent and quiet when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config clang libclang-rt-14-dev
  libssh-dev libcurl4-openssl-dev nlohmann-json3-dev libhttp-parser-dev libssl-dev
  libsqlite3-dev libcpp-httplib-dev libgtest-dev libgmock-dev
  openssh-server openssh-client tmux curl procps python3
  # packaging, its checks, the manual page and the completion
  dpkg-dev shellcheck lintian systemd man-db bash-completion adduser
  # what the install script falls back to: wget, and shasum (from perl)
  wget perl
  # the link lab's namespaces, links and qdiscs (its tests run in CI too)
  iproute2
  # the inspector page in a real browser, and jq for the event log example's check
  chromium jq
  # a real HTTP proxy for the proxy tests
  tinyproxy
  # the benchmarks: local HTTP service and load generator
  nginx wrk
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q >/dev/null
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
