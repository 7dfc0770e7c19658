#!/bin/sh
# Installs the Debian packages the build, the tests, the demo and the
# benchmarks need. Safe to run again: it only calls apt-get when a package
# is missing.
set -eu

PACKAGES="
build-essential cmake make pkg-config
libgtest-dev libgmock-dev googletest libbenchmark-dev
g++-mipsel-linux-gnu qemu-user
nlohmann-json3-dev libcli11-dev
libsndfile1-dev libfftw3-dev libpng-dev libgif-dev
"

missing=""
for pkg in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $pkg"
    fi
done

if [ -z "$missing" ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

echo "installing:$missing"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
