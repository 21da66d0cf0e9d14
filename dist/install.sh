#!/bin/sh
# Installs the quarvel agent for this machine:
#
#   curl -fsSL <api>/install.sh | sh
#
# Downloads the release executable for this system and the release's SHA256SUMS, checks the
# executable against its line there, and moves it into place with one rename, so an existing
# installation is either replaced whole or left as it was.
#
# Where it goes: $QUARVEL_INSTALL_DIR when set, else /usr/local/bin when writable, else
# ~/.local/bin.
set -eu

say() { printf '%s\n' "$*"; }
fail() {
  printf 'quarvel install: %s\n' "$*" >&2
  exit 1
}

asset_name() {
  case $(uname -s) in
    Linux) os=linux ;;
    Darwin) os=darwin ;;
    *) fail "no release for this operating system ($(uname -s))" ;;
  esac
  case $(uname -m) in
    x86_64 | amd64) arch=amd64 ;;
    aarch64 | arm64) arch=arm64 ;;
    *) fail "no release for this processor ($(uname -m))" ;;
  esac
  printf 'quarvel-%s-%s\n' "$os" "$arch"
}

have() { command -v "$1" >/dev/null 2>&1; }

# download URL FILE
download() {
  if have curl; then
    curl -fsSL --retry 2 -o "$2" "$1"
  else
    wget -q -O "$2" "$1"
  fi
}

# The checksum of FILE in lower case; read from standard input, so no file name can change
# how the tool prints it.
sha256_of() {
  if have sha256sum; then
    sum=$(sha256sum <"$1")
  else
    sum=$(shasum -a 256 <"$1")
  fi
  printf '%s\n' "${sum%% *}" | tr 'A-F' 'a-f'
}

# The checksum that the list in FILE gives for NAME (as sha256sum writes it, "*" binary mark
# and carriage returns allowed), lower case; empty when it has no such line.
listed_sha256() {
  tr -d '\r' <"$1" | awk -v name="$2" '$2 == name || $2 == "*" name { print $1; exit }' | tr 'A-F' 'a-f'
}

install_dir() {
  if [ -n "${QUARVEL_INSTALL_DIR:-}" ]; then
    printf '%s\n' "$QUARVEL_INSTALL_DIR"
  elif [ -d /usr/local/bin ] && [ -w /usr/local/bin ]; then
    printf '%s\n' /usr/local/bin
  elif [ -n "${HOME:-}" ]; then
    printf '%s\n' "$HOME/.local/bin"
  else
    fail "/usr/local/bin is not writable and HOME is not set; set QUARVEL_INSTALL_DIR to a directory you can write to"
  fi
}

# The temporary files of main, as far as they exist.
cleanup() {
  [ -z "$staged" ] || rm -f "$staged"
  [ -z "$sums" ] || rm -f "$sums"
}

# DIR as an absolute path without symbolic links, "." or "..", or a trailing slash; empty when
# it cannot be entered.
physical_dir() {
  (CDPATH='' cd -- "$1" 2>/dev/null && pwd -P)
}

# Whether the physical directory DIR is on PATH, however PATH spells it.
on_path() {
  saved_ifs=$IFS
  IFS=:
  set -f
  found_dir=1
  for entry in ${PATH:-}; do
    if [ -n "$entry" ] && [ "$(physical_dir "$entry")" = "$1" ]; then
      found_dir=0
      break
    fi
  done
  set +f
  IFS=$saved_ifs
  return "$found_dir"
}

# Everything runs from here, called on the script's last line: a download cut short runs
# nothing.
main() {
  # The service that serves this script writes its own control-API base URL here.
  api='__QUARVEL_API__'
  case $api in
    http://* | https://*) ;;
    *) fail "this copy of the script has no release address; fetch it from the service: curl -fsSL <api>/install.sh | sh" ;;
  esac
  base="$api/downloads/agent"

  have curl || have wget || fail "needs curl or wget to download the release"
  have sha256sum || have shasum || fail "needs sha256sum or shasum to verify the download"
  asset=$(asset_name)
  typed=$(install_dir)

  mkdir -p "$typed" 2>/dev/null || fail "cannot create $typed; set QUARVEL_INSTALL_DIR to a directory you can write to"
  # Named the same way however it was given, for the PATH check and the advice.
  dir=$(physical_dir "$typed") || fail "cannot enter $typed; set QUARVEL_INSTALL_DIR to a directory you can write to"
  target="$dir/quarvel"
  [ -d "$target" ] && fail "$target is a directory; nothing was installed"

  # Both temporary files live in the target directory: the rename below stays within one file
  # system, and a directory we may not write to is found before anything is downloaded.
  staged=''
  sums=''
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  staged=$(mktemp "$dir/.quarvel-install.XXXXXX" 2>/dev/null) ||
    fail "cannot write to $dir (permission denied?); run as a user who may, or set QUARVEL_INSTALL_DIR to a directory you own"
  sums=$(mktemp "$dir/.quarvel-sums.XXXXXX") || fail "cannot write to $dir"

  say "Checking $base for $asset"
  download "$base/SHA256SUMS" "$sums" || fail "could not download $base/SHA256SUMS; nothing was installed"
  want=$(listed_sha256 "$sums" "$asset")
  [ -n "$want" ] || fail "$base/SHA256SUMS has no line for $asset; nothing was installed"

  if [ -f "$target" ] && [ "$(sha256_of "$target")" = "$want" ]; then
    say "quarvel is up to date: $("$target" --version </dev/null 2>/dev/null || echo "$asset") at $target"
    return 0
  fi

  download "$base/$asset" "$staged" || fail "could not download $base/$asset; nothing was installed"
  got=$(sha256_of "$staged")
  [ "$got" = "$want" ] || fail "checksum mismatch for $asset (SHA256SUMS: $want, downloaded: $got); nothing was installed"
  chmod 0755 "$staged"
  version=$("$staged" --version </dev/null 2>&1) ||
    fail "the downloaded agent does not run on this machine ($version); nothing was installed"
  mv -f "$staged" "$target" || fail "could not move the agent into $target; nothing was installed"
  staged=''

  say "Installed $version at $target"
  if on_path "$dir"; then
    found=$(command -v quarvel 2>/dev/null || true)
    if [ -n "$found" ] && [ "$(physical_dir "${found%/*}")/${found##*/}" != "$target" ]; then
      say "Note: $found comes before $target on your PATH"
    fi
  else
    say "Note: $dir is not on your PATH; add it, e.g. export PATH=\"$dir:\$PATH\""
  fi
}

main "$@"
