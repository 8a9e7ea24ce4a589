#!/usr/bin/env bash
# Builds the Debian package of q7d for one architecture.
#
#   build-deb.sh EXECUTABLE DEB_ARCH OUTDIR
#
# EXECUTABLE is a q7d built with the release settings (stripped here);
# DEB_ARCH is amd64 or a router architecture (scripts/router-arches). The package's dependencies on shared
# libraries come from dpkg-shlibdeps; a static executable has none.
# Prints the path of the .deb.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
exe=${1:?usage: build-deb.sh EXECUTABLE DEB_ARCH OUTDIR}
arch=${2:?usage: build-deb.sh EXECUTABLE DEB_ARCH OUTDIR}
out=${3:?usage: build-deb.sh EXECUTABLE DEB_ARCH OUTDIR}
version=$(sed -n 's/^project(q7d VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
# Reproducible timestamps: the last commit's time.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$top" log -1 --format=%ct 2>/dev/null || date +%s)}

# The router architectures' cross strip comes from their table's triplet.
triplet=$(awk -v a="$arch" '!/^#/ && $1 == a {print $3}' "$top/scripts/router-arches")
case "$arch" in
  amd64) strip=strip ;;
  *) strip=${STRIP:-${triplet:+$triplet-strip}}; strip=${strip:?set STRIP for architecture $arch} ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/q7d_${version}_$arch
install -d -m 755 "$root/DEBIAN" "$root/usr/sbin" "$root/lib/systemd/system" "$root/usr/share/man/man8" \
  "$root/usr/share/doc/q7d" "$root/usr/share/lintian/overrides"
install -m 755 "$exe" "$root/usr/sbin/q7d"
"$strip" --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/sbin/q7d"
install -m 644 "$here/q7d.service" "$root/lib/systemd/system/q7d.service"
gzip -9n < "$here/q7d.8" > "$root/usr/share/man/man8/q7d.8.gz"
install -m 644 "$here/copyright" "$root/usr/share/doc/q7d/copyright"
{
  echo "q7d ($version) unstable; urgency=medium"
  echo
  echo "  * Release $version."
  echo
  echo " -- Q7 VPN <support@q7vpn.net>  $(LC_ALL=C date -u -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n > "$root/usr/share/doc/q7d/changelog.gz"
install -m 644 "$here/lintian-overrides" "$root/usr/share/lintian/overrides/q7d"
chmod 644 "$root/usr/share/man/man8/q7d.8.gz" "$root/usr/share/doc/q7d/changelog.gz"
for s in postinst prerm postrm; do install -m 755 "$here/$s" "$root/DEBIAN/$s"; done

# Under pipefail, "producer | grep -q" is false whenever grep's early exit
# kills the producer with SIGPIPE (status 141); these greps read to the end.
depends="init-system-helpers (>= 1.54~), iproute2"
recommends="nftables, psmisc"
if readelf -d "$root/usr/sbin/q7d" | grep NEEDED >/dev/null; then
  mkdir -p "$work/src/debian"
  printf 'Source: q7d\n\nPackage: q7d\nArchitecture: any\n' > "$work/src/debian/control"
  shlibs=$(cd "$work/src" && dpkg-shlibdeps -O "$root/usr/sbin/q7d" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
  depends="$shlibs, $depends"
  # GnuTLS is opened with dlopen on the first QUIC handshake, which
  # dpkg-shlibdeps cannot see. Only the QUIC transport needs it: without it
  # that transport reports the library missing and the automatic choice
  # falls back to the others, so it is recommended (apt installs it by
  # default), not a hard dependency.
  if strings "$root/usr/sbin/q7d" | grep -x 'libgnutls.so.30' >/dev/null; then
    recommends="libgnutls30 (>= 3.7.3), $recommends"
  fi
fi
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@SIZE@|$size|" -e "s|@DEPENDS@|$depends|" -e "s|@RECOMMENDS@|$recommends|" \
  "$here/control.in" > "$root/DEBIAN/control"
(cd "$root" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) \
  > "$root/DEBIAN/md5sums"
chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
mkdir -p "$out"
deb="$(cd "$out" && pwd)/q7d_${version}_$arch.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
