#!/usr/bin/env bash
# Builds the Debian package from a build directory, installs it into a
# scratch dpkg root, checks the files are there and removes it again.
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/pkgtest.XXXXXX)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/*.deb)
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"

dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" >/dev/null
for f in usr/sbin/updater usr/bin/update-progress usr/share/man/man8/updater.8 usr/share/man/man1/update-progress.1; do
  [ -e "$root/$f" ] || { echo "missing after install: $f" >&2; exit 1; }
done
# Run the installed program once; its start-up log line goes to a private
# /var/log, not the host's.
usage=$(unshare --mount sh -c 'mount -t tmpfs none /var/log && exec "$0" -h' "$root/usr/sbin/updater")
case "$usage" in
  *"-k: execute pre/post hook"*) ;;
  *) echo "installed updater does not run" >&2; exit 1 ;;
esac
dpkg --root="$root" --force-depends --force-script-chrootless -r kvx-updater >/dev/null
left=$(cd "$root" && { find usr -type f 2>/dev/null || true; } | wc -l)
[ "$left" -eq 0 ] || { echo "files left after removal: $left" >&2; exit 1; }
echo "package $(basename "$deb") installs and removes cleanly"
