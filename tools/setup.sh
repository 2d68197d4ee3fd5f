#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and demonstrates with.
# Does nothing slow when everything is already present.
set -euo pipefail

packages=(
  build-essential g++ cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libjson-c-dev zlib1g-dev libisal-dev libdeflate-dev libtomlplusplus-dev
  e2fsprogs fdisk util-linux xz-utils coreutils
  clang libclang-rt-14-dev valgrind
  fuse3 libfuse3-dev
  binutils dpkg-dev file lintian
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: must run as root to install packages" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
