#!/usr/bin/env bash
# Builds the Debian packages from a build directory, checks them with
# lintian (no error, no warning), installs them into a scratch dpkg root,
# runs the installed programs (updater -h, mkpatch --help, a patch built and
# verified by the installed mkpatch with its installed updater and checksum
# tool, the installed simulator) and purges them again, leaving nothing.
#
#   tools/package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/pkgtest.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)
shopt -s nullglob
debs=("$work"/out/*.deb)
[ "${#debs[@]}" -eq 2 ] || fail "expected two packages, got: ${debs[*]##*/}"

# lintian: nothing at error or warning level. A program whose man page is
# not written yet (no docs/man/<name>.1) may lack it; nothing else is let by.
lintian --no-tag-display-limit "${debs[@]}" >"$work/lintian" 2>&1 || true
allowed=()
for prog in mkpatch zetosim; do
  [ -e "$top/docs/man/$prog.1" ] || allowed+=("W: kvx-patch-tools: no-manual-page [usr/bin/$prog]")
done
problems=0
while IFS= read -r line; do
  case $line in
    E:* | W:*)
      known=no
      for a in "${allowed[@]}"; do [ "$line" = "$a" ] && known=yes; done
      if [ $known = yes ]; then
        echo "lintian (until the man page is written): $line"
      else
        echo "lintian: $line" >&2
        problems=$((problems + 1))
      fi
      ;;
  esac
done <"$work/lintian"
[ "$problems" -eq 0 ] || fail "lintian reports $problems errors or warnings"

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg=(dpkg --root="$root" --force-depends --force-script-chrootless --log=/dev/null)
# The scratch root has none of the dependencies.
"${dpkg[@]}" -i "${debs[@]}" >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out" >&2; fail "dpkg -i"; }
for f in usr/sbin/updater usr/bin/update-progress usr/bin/mkpatch usr/bin/zeto-cksum usr/bin/zetosim \
  usr/lib/kvx-patch-tools/sim/libzsim_preload.so \
  usr/share/man/man8/updater.8.gz usr/share/man/man1/update-progress.1.gz usr/share/man/man1/zeto-cksum.1.gz \
  usr/share/doc/kvx-updater/copyright usr/share/doc/kvx-updater/changelog.gz \
  usr/share/doc/kvx-patch-tools/copyright usr/share/doc/kvx-patch-tools/changelog.gz; do
  [ -e "$root/$f" ] || fail "missing after install: $f"
done

# The installed programs run. The updater's start-up log line goes to a
# private /var/log, not the host's.
usage=$(unshare --mount sh -c 'mount -t tmpfs none /var/log && exec "$0" -h' "$root/usr/sbin/updater")
case $usage in *"-k: execute pre/post hook"*) ;; *) fail "installed updater -h does not print its usage" ;; esac
case $("$root/usr/bin/mkpatch" --help) in *"usage: mkpatch build"*) ;; *) fail "installed mkpatch --help" ;; esac
[ "$(printf 123456789 | "$root/usr/bin/zeto-cksum" -o 3)" = "3421780262 9" ] || fail "installed zeto-cksum"

# The installed mkpatch finds the installed updater and checksum tool and
# ships the updater as installed (stripped).
mkdir -p "$work/images" "$work/tree/etc"
echo kernel >"$work/images/zImage"
echo ramdisk >"$work/images/rd.gz"
echo sums >"$work/images/grub_cksum.zeto"
echo rom >"$work/images/bios.ROM"
echo appliance >"$work/tree/etc/hostname"
"$root/usr/bin/mkpatch" build --images "$work/images" --out "$work/patch" --system-tree "$work/tree" \
  --set unique=zeto_x86_pkgtest --set majorversion=7 --set minorversion=1 --set buildphase=0 \
  --set buildnumber=8000 >/dev/null || fail "installed mkpatch build"
"$root/usr/bin/mkpatch" verify "$work/patch" >/dev/null || fail "installed mkpatch verify"
cmp -s "$root/usr/sbin/updater" "$work/patch/updater" || fail "the patch's updater is not the installed one"

# The installed simulator finds the installed updater and preload library:
# it runs with the build directory hidden under an empty tmpfs.
unshare --mount sh -c 'mount -t tmpfs none "$0" && exec "$1" run "$2"' \
  "$build" "$root/usr/bin/zetosim" "$top/sim/examples/full-update.sim" >"$work/zetosim.out" 2>&1 ||
  { cat "$work/zetosim.out" >&2; fail "installed zetosim run of the full-update example"; }

"${dpkg[@]}" --purge kvx-patch-tools kvx-updater >/dev/null
left=$(cd "$root" && find . -mindepth 1 ! -path './var' ! -path './var/lib' ! -path './var/lib/dpkg' ! -path './var/lib/dpkg/*')
[ -z "$left" ] || fail "left after purge: $left"
echo "packages ${debs[*]##*/} are lintian-clean, install, run and purge cleanly"
