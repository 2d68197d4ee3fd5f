#!/usr/bin/env bash
# The main job: builds the project, builds a realistic patch with mkpatch,
# and applies it on the simulated appliance while the progress watcher
# follows it; then applies a damaged patch to show the rollback.
# Needs root (the simulated appliance uses namespaces, loop devices, mounts).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash tools/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target updater zetosim zeto-cksum mkpatch update-progress >/dev/null
bin=$top/build/bin

work=$(mktemp -d /tmp/updater-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT

say() { printf '\n\033[1m### %s\033[0m\n' "$*"; }

say "1. The release engineer builds the patch (mkpatch build) and checks it (mkpatch verify)"
mkdir -p "$work/images" "$work/tree/etc" "$work/tree/usr/lib" "$work/images/packages"
head -c 3M /dev/urandom >"$work/images/zImage"
head -c 2M /dev/urandom >"$work/images/rd.gz"
printf 'grub checksums of release 6.1\n' >"$work/images/grub_cksum.zeto"
head -c 200K /dev/urandom >"$work/images/packages/FileStation.spk"
printf 'kvx appliance\n' >"$work/tree/etc/hostname"
# A system tree of a few MiB that compresses like real binaries do.
for i in $(seq 1 40); do head -c 64K /dev/urandom | od -An -tx1 >"$work/tree/usr/lib/lib$i.so"; done
printf '[update]\nlanguage=@LANG@\n' >"$work/strings.tmpl"
"$bin/mkpatch" build --images "$work/images" --out "$work/patch" --system-tree "$work/tree" \
  --strings "$work/strings.tmpl" --lang enu --lang ger \
  --set unique=zeto_x86_bx1019p --set majorversion=6 --set minorversion=1 --set buildphase=0 \
  --set productversion=6.1 --set buildnumber=7400
"$bin/mkpatch" verify "$work/patch"
ls -l "$work/patch"
echo "VERSION:"; sed 's/^/    /' "$work/patch/VERSION"

# The appliance: KVX 6.0-7321 installed, one internal volume, the patch
# unpacked in /volume1/upd@te. The web UI's part is played by
# update-progress, started beside the updater.
describe() {
  local patchdir=$1 args=$2
  cat <<DESC
[system]
initrd = yes
hw_version = BX1019+

[defaults]
unique = zeto_x86_bx1019p
supportraid = no

[info]
enableRCPower = no

[version]
majorversion = 6
minorversion = 0
buildphase = 0
productversion = 6.0
buildnumber = 7321

[volume /volume1]
size = 512M
kind = tmpfs

[boot]
size = 32M
file zImage = kernel of KVX 6.0-7321\n
file rd.gz = ramdisk of KVX 6.0-7321\n
file grub_cksum.zeto = grub checksums of release 6.0\n

[factory]
size = 16M

[patch /volume1/upd@te]
from = $patchdir
updater = no

[run]
cwd = /volume1/upd@te
timeout = 600
command = /bin/sh -c "/sim/bin/update-progress --new --interval 20 --timeout 600 & /volume1/upd@te/updater $args; rc=\$?; wait; exit \$rc"
DESC
}

say "2. A normal update on the simulated appliance (watcher output first, then the simulator's report)"
describe "$work/patch" "" >"$work/update.sim"
"$bin/zetosim" run "$work/update.sim" || true

say "3. A damaged patch: the system archive is corrupt after the build (mkpatch verify refuses it)"
cp -a "$work/patch" "$work/bad"
printf 'XXXXXXXX' | dd of="$work/bad/hda1.tgz" bs=1 seek=64 conv=notrunc status=none
"$bin/mkpatch" verify "$work/bad" || echo "(mkpatch verify refused the damaged patch, as it should)"

say "4. Applying it anyway with -x: the staging fails and the boot partition is rolled back"
describe "$work/bad" "-x" >"$work/bad.sim"
"$bin/zetosim" run "$work/bad.sim" || true
say "Compare the boot partition 'after' listing above with the 'before' one: the old images are back."
