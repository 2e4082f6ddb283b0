#!/bin/sh
# Installs the Debian packages that kavel needs to build and test, when missing.
# Usable as root or through sudo; says what it installs.
set -eu

PKGS="cmake make g++ clang pkg-config libfftw3-dev libcairo2-dev portaudio19-dev libasound2-dev libjack-jackd2-dev googletest libgtest-dev libbenchmark-dev jackd2 python3 python3-numpy python3-pytest libsqlite3-dev libhamlib-dev libhamlib-utils libmicrohttpd-dev chromium"

missing=""
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -z "$missing" ]; then
  echo "install-deps: all needed packages are installed"
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  SUDO=""
elif command -v sudo >/dev/null 2>&1; then
  SUDO="sudo"
else
  echo "install-deps: need root or sudo to install:$missing" >&2
  exit 1
fi

echo "install-deps: installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
echo "install-deps: done"
