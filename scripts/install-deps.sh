#!/bin/sh
# Installs the Debian packages the build, the tests, the demo, the packages,
# the benchmarks and the fuzz targets need. Safe to run again: it only calls
# apt-get when a package is missing. It prints one line per step; the package
# manager's own output is shown only when a step fails.
set -eu

PACKAGES="
build-essential cmake make pkg-config
libgtest-dev libgmock-dev googletest libbenchmark-dev
g++-mipsel-linux-gnu qemu-user
nlohmann-json3-dev libcli11-dev
libfuse3-dev fuse3
libsndfile1-dev libfftw3-dev libpng-dev libgif-dev
libcivetweb-dev libpulse-dev pulseaudio pulseaudio-utils
dpkg-dev binutils systemd
clang libclang-rt-14-dev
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

log=$(mktemp)
trap 'rm -f "$log"' EXIT

# step DESCRIPTION COMMAND...: one line, and the command's output on failure.
step() {
    description=$1
    shift
    printf '%s ... ' "$description"
    if "$@" >"$log" 2>&1; then
        echo ok
    else
        status=$?
        echo "failed (exit status $status):"
        cat "$log"
        exit "$status"
    fi
}

# Another install running at the same time holds the package database's lock:
# wait for it rather than fail.
APT="apt-get -o DPkg::Lock::Timeout=600"
step "updating the package lists" $SUDO $APT update
# shellcheck disable=SC2086 # one word per package
step "installing$missing" $SUDO env DEBIAN_FRONTEND=noninteractive \
    $APT install -y --no-install-recommends $missing
