#!/usr/bin/env bash
# Builds the OpenWrt package of q7d (.ipk) around a static executable.
#
#   build-ipk.sh EXECUTABLE OPKG_ARCH OUTDIR
#
# OPKG_ARCH is the router's package architecture as opkg names it
# (aarch64_cortex-a53, aarch64_generic, ...: "opkg print-architecture" on the
# router). The executable must be static: OpenWrt's C library is musl.
# An .ipk is a gzip'd tar holding debian-binary, control.tar.gz and
# data.tar.gz; /etc/config/q7 is a conffile, so an upgrade keeps the user's
# settings. Prints the path of the .ipk.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
exe=${1:?usage: build-ipk.sh EXECUTABLE OPKG_ARCH OUTDIR}
arch=${2:?usage: build-ipk.sh EXECUTABLE OPKG_ARCH OUTDIR}
out=${3:?usage: build-ipk.sh EXECUTABLE OPKG_ARCH OUTDIR}
version=$(sed -n 's/^project(q7d VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$top" log -1 --format=%ct 2>/dev/null || date +%s)}

if readelf -d "$exe" 2>/dev/null | grep NEEDED >/dev/null; then
  echo "build-ipk.sh: $exe uses shared libraries; a router needs the static build" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=$work/data ctl=$work/control
install -d -m 755 "$data/usr/sbin" "$data/etc/init.d" "$data/etc/config" "$ctl"
install -m 755 "$exe" "$data/usr/sbin/q7d"
install -m 755 "$here/files/q7d.init" "$data/etc/init.d/q7d"
install -m 600 "$here/files/q7.config" "$data/etc/config/q7"

size=$(du -sb "$data" | cut -f1)
sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@SIZE@|$size|" "$here/control.in" > "$ctl/control"
echo /etc/config/q7 > "$ctl/conffiles"
install -m 755 "$here/postinst" "$ctl/postinst"
install -m 755 "$here/prerm" "$ctl/prerm"
echo 2.0 > "$work/debian-binary"

tgz() {  # DIR OUTPUT: the directory's content as ./..., owned by root
  tar --numeric-owner --owner=0 --group=0 --sort=name --mtime="@$SOURCE_DATE_EPOCH" --format=gnu \
    -C "$1" -cf - . | gzip -9n > "$2"
}
tgz "$data" "$work/data.tar.gz"
tgz "$ctl" "$work/control.tar.gz"
mkdir -p "$out"
ipk="$(cd "$out" && pwd)/q7d_${version}_$arch.ipk"
tar --numeric-owner --owner=0 --group=0 --mtime="@$SOURCE_DATE_EPOCH" --format=gnu -C "$work" \
  -cf - ./debian-binary ./control.tar.gz ./data.tar.gz | gzip -9n > "$ipk"
echo "$ipk"
