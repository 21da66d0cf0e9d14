#!/usr/bin/env bash
# Packs a built agent executable as a Debian package with dpkg-deb:
#   scripts/package-deb.sh EXECUTABLE VERSION OUTDIR   ->  OUTDIR/quarvel_<VERSION>_<arch>.deb
# The package holds /usr/bin/quarvel, the manual page, the systemd unit, the bash completion
# and the README; its Depends come from dpkg-shlibdeps. A package made of the same executable,
# files and version is kept as it is. Prints the package's path.
set -euo pipefail
umask 022
if [ $# -ne 3 ]; then
  echo "usage: scripts/package-deb.sh EXECUTABLE VERSION OUTDIR" >&2
  exit 1
fi
exe="$1"
version="$2"
outdir="$3"
src="$(cd "$(dirname "$0")/.." && pwd)"
maintainer="quarvel developers <packages@quarvel.dev>"

for tool in dpkg-deb dpkg-shlibdeps strip; do
  command -v "$tool" >/dev/null || { echo "package-deb.sh: needs $tool (apt-get install dpkg-dev binutils)" >&2; exit 1; }
done
arch="$(dpkg --print-architecture)"
deb="$outdir/quarvel_${version}_${arch}.deb"
# What the package is made of, by content: a rebuilt executable with an old time stamp, or an
# unchanged one with a new time stamp, is told by its bytes.
key="$(
  {
    echo "$version"
    sha256sum <"$exe"
    (cd "$src" && find dist README.md scripts/package-deb.sh -type f -print0 | sort -z | xargs -0 sha256sum)
  } | sha256sum | cut -d' ' -f1
)"
keyfile="$outdir/.$(basename "$deb").sha256"
if [ -f "$deb" ] && [ "$(cat "$keyfile" 2>/dev/null)" = "$key" ]; then
  echo "$deb"
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# dpkg-shlibdeps wants the usual source layout around the package tree.
root="$work/debian/quarvel"
doc="$root/usr/share/doc/quarvel"

install -D -m 0755 "$exe" "$root/usr/bin/quarvel"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/quarvel"
install -d -m 0755 "$root/usr/share/man/man1" "$doc"
# The manual page is dated with the package.
when=(${SOURCE_DATE_EPOCH:+-d "@$SOURCE_DATE_EPOCH"})
sed "s/^\.Dd .*/.Dd $(LC_ALL=C date -u "${when[@]}" '+%B %-d, %Y')/" "$src/dist/quarvel.1" | gzip -9n >"$root/usr/share/man/man1/quarvel.1.gz"
install -D -m 0644 "$src/dist/quarvel.service" "$root/usr/lib/systemd/system/quarvel.service"
install -D -m 0644 "$src/dist/deb/lintian-overrides" "$root/usr/share/lintian/overrides/quarvel"
install -D -m 0644 "$src/dist/quarvel.bash-completion" "$root/usr/share/bash-completion/completions/quarvel"
gzip -9n <"$src/README.md" >"$doc/README.md.gz"
install -m 0644 "$src/dist/deb/copyright" "$doc/copyright"

# A version with a revision ("1.0-2") makes a non-native package, whose changelog has
# another name.
changelog="$doc/changelog.gz"
[[ "$version" == *-* ]] && changelog="$doc/changelog.Debian.gz"
date="$(date -R "${when[@]}")"
printf 'quarvel (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
  "$version" "$version" "$maintainer" "$date" | gzip -9n >"$changelog"
find "$root" -type f -exec chmod go-w {} +
find "$root" -type f -name '*.gz' -exec chmod 0644 {} +

mkdir -p "$root/DEBIAN"
install -m 0755 "$src/dist/deb/postinst" "$src/dist/deb/prerm" "$src/dist/deb/postrm" "$root/DEBIAN/"
printf 'Source: quarvel\n\nPackage: quarvel\nArchitecture: any\n' >"$work/debian/control"
depends="$(cd "$work" && dpkg-shlibdeps -O -e"$root/usr/bin/quarvel")"
depends="${depends#shlibs:Depends=}"
size="$(du -sk --apparent-size --exclude=DEBIAN "$root" | cut -f1)"
cat >"$root/DEBIAN/control" <<EOF
Package: quarvel
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $depends, adduser
Section: net
Priority: optional
Homepage: https://quarvel.dev
Description: tunnel agent that puts local web services on the internet
 quarvel makes HTTP services on this machine reachable through a hosted
 tunnelling service: it registers its own key, opens a session per tunnel,
 keeps one SSH connection to the service's gateway with remote port
 forwarding and relays every forwarded connection to the local service,
 showing the traffic on a live dashboard.
 .
 The package includes a systemd unit that runs this device's reserved
 endpoints as a service.
EOF
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

mkdir -p "$outdir"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb.tmp" >/dev/null
mv -f "$deb.tmp" "$deb"
echo "$key" >"$keyfile"
echo "$deb"
