#!/bin/sh
# Checks of this build's install, staged with DESTDIR, and of its packages.
# Usage: install_test.sh STEP CONF   (CONF: install_test.conf of the build)
#   stage     installs everything into STAGE/all, and the firmware component
#             alone into STAGE/firmware
#   files     what lands where, per component; run paths; a program built
#             with the installed header and pkg-config file; the service unit
#   plugin    the installed fxhost runs the installed plug-in; the installed
#             tools answer --version
#   daemon    the installed daemon against the installed simulator, and a
#             request through the installed client command line
#   packages  cpack makes the two Debian packages with the right files
set -eu
step=$1
. "$2"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# Runs a program of the target (under the emulator in a cross build).
target() {
    $LAUNCHER "$@"
}
# Waits (up to two minutes, for loaded machines and emulators) until FILE
# holds a line containing TEXT; gives up at once when process PID, which
# writes FILE, has ended.
wait_for() {
    tries=0
    until grep -qF -- "$2" "$1" 2>/dev/null; do
        kill -0 "$3" 2>/dev/null || grep -qF -- "$2" "$1" || fail "ended without '$2': $(cat "$1")"
        tries=$((tries + 1))
        [ "$tries" -le 1200 ] || fail "no '$2' in $1: $(cat "$1")"
        sleep 0.1
    done
}

firmware_files="
$SBINDIR/tembrocommd
$BINDIR/stowage
$LIBDIR/libstowage.so
$INCLUDEDIR/stowage.h
$LIBDIR/pkgconfig/stowage.pc
$PLUGINDIR/libretrobarspectrum.so
$UNITDIR/tembrocommd.service
$SYSUSERSDIR/tembro.conf"
devtools_files="
$BINDIR/tembrosim
$BINDIR/tembroclient
$BINDIR/fxhost
$LIBDIR/libFxHostUtils.so
$DATADIR/tembro/layouts/nine.json
$DATADIR/tembro/layouts/single.json
$DATADIR/tembro/layouts/wall30.json
$DATADIR/tembro/layouts/wide120.json"
programs="$SBINDIR/tembrocommd $BINDIR/stowage $BINDIR/tembrosim $BINDIR/tembroclient $BINDIR/fxhost"
libraries="$LIBDIR/libstowage.so $LIBDIR/libFxHostUtils.so $PLUGINDIR/libretrobarspectrum.so"

work=$(mktemp -d /tmp/tembro-install-XXXXXX)
pids=""
cleanup() {
    for pid in $pids; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Fails unless the files under ROOT are exactly the LIST.
expect_tree() {
    (cd "$1" && find . -type f -o -type l) | sed 's|^\.||' | sort >"$work/got"
    printf '%s\n' $2 | sort >"$work/want"
    diff -u "$work/want" "$work/got" >"$work/diff" || fail "files under $1 (+ extra, - missing):
$(cat "$work/diff")"
}

case $step in
stage)
    rm -rf "$STAGE"
    DESTDIR="$STAGE/all" "$CMAKE" --install "$BUILD_DIR" >"$work/log" 2>&1 ||
        fail "install: $(cat "$work/log")"
    DESTDIR="$STAGE/firmware" "$CMAKE" --install "$BUILD_DIR" --component firmware \
        >"$work/log" 2>&1 || fail "install of the firmware component: $(cat "$work/log")"
    echo "staged in $STAGE"
    ;;

files)
    expect_tree "$STAGE/all" "$firmware_files $devtools_files"
    expect_tree "$STAGE/firmware" "$firmware_files"
    for file in $programs; do
        [ -x "$STAGE/all$file" ] || fail "$file is not executable"
    done
    # Nothing installed may look for libraries in the build tree.
    for file in $programs $libraries; do
        runpath=$(readelf -d "$STAGE/all$file" | sed -n 's/.*R.*PATH.*\[\(.*\)\]/\1/p')
        case $runpath in
        *"$BUILD_DIR"*) fail "$file looks in the build tree: $runpath" ;;
        '$ORIGIN'*) ;;
        *) fail "$file has run path '$runpath', not one relative to itself" ;;
        esac
    done

    # The header and the pkg-config file build a program against libstowage.
    flags=$(PKG_CONFIG_PATH="$STAGE/all$LIBDIR/pkgconfig" pkg-config --cflags --libs stowage) ||
        fail "pkg-config does not know stowage"
    cat >"$work/flag.c" <<'PROGRAM'
#include <stdio.h>
#include <stowage.h>
int main(void) {
    if (storeFlag("INSTALL_CHECK", 42, STOWAGE_DURABLE) != 0) {
        return 1;
    }
    printf("%d\n", (int)retrieveFlag("INSTALL_CHECK", STOWAGE_VOLATILE));
    return 0;
}
PROGRAM
    # shellcheck disable=SC2086 # the flags are words
    "$CC" "$work/flag.c" $flags -Wl,-rpath,"$STAGE/all$LIBDIR" -o "$work/flag" ||
        fail "cannot build against the installed libstowage"
    value=$(STOWAGE_DIR="$work/store" target "$work/flag") || fail "the program against libstowage failed"
    [ "$value" = 42 ] || fail "the program against libstowage read '$value'"

    # The unit starts the installed daemon and passes systemd's own check
    # (made on a copy that points at the staged daemon).
    unit="$STAGE/all$UNITDIR/tembrocommd.service"
    grep -qx "ExecStart=$SBINDIR/tembrocommd" "$unit" || fail "the unit does not start $SBINDIR/tembrocommd"
    for line in User=tembro Group=tembro Restart=on-failure StandardOutput=journal; do
        grep -qx "$line" "$unit" || fail "the unit lacks $line"
    done
    sed "s|^ExecStart=.*|ExecStart=$STAGE/all$SBINDIR/tembrocommd|" "$unit" >"$work/tembrocommd.service"
    (cd "$work" && systemd-analyze verify --man=no "$work/tembrocommd.service") >"$work/verify" 2>&1 ||
        fail "systemd-analyze: $(cat "$work/verify")"
    [ ! -s "$work/verify" ] || fail "systemd-analyze: $(cat "$work/verify")"
    grep -q '^u tembro ' "$STAGE/all$SYSUSERSDIR/tembro.conf" || fail "no user tembro in sysusers.d"
    echo "files, run paths, libstowage for developers and the unit are right"
    ;;

plugin)
    root=$STAGE/all
    target "$root$BINDIR/fxhost" "$root$PLUGINDIR/libretrobarspectrum.so" \
        --layout "$root$DATADIR/tembro/layouts/nine.json" --signal tone:1125 --frames 3 \
        >"$work/out" 2>&1 || fail "fxhost: $(cat "$work/out")"
    grep -qF "initPlugin returned 0, FFT bins asked for: 32" "$work/out" || fail "$(cat "$work/out")"
    grep -qF "frames: 3 at 30 fps" "$work/out" || fail "$(cat "$work/out")"
    # A fifth of a second of silence as CD audio: six frames.
    head -c 35280 /dev/zero | target "$root$BINDIR/fxhost" "$root$PLUGINDIR/libretrobarspectrum.so" \
        --layout "$root$DATADIR/tembro/layouts/single.json" --audio - >"$work/out" 2>&1 ||
        fail "fxhost --audio -: $(cat "$work/out")"
    grep -qF "frames: 6 at 30 fps" "$work/out" || fail "$(cat "$work/out")"
    for tool in tembrosim tembroclient fxhost stowage; do
        answer=$(target "$root$BINDIR/$tool" --version) || fail "$tool --version failed"
        [ "$answer" = "$tool $VERSION" ] || fail "$tool --version says '$answer'"
    done
    echo "the installed fxhost runs the installed plug-in; the tools answer"
    ;;

daemon)
    root=$STAGE/all
    mkdir -p "$SOCKET_DIR" "$(dirname "$DEVICE_PATH")"
    mkfifo "$work/commands"
    target "$root$BINDIR/tembrosim" "$DEVICE_PATH" <"$work/commands" >"$work/sim.log" 2>&1 &
    sim=$!
    pids=$sim
    exec 3>"$work/commands"
    wait_for "$work/sim.log" "ready $DEVICE_PATH" "$sim"
    STOWAGE_DIR="$work/stowage" target "$root$SBINDIR/tembrocommd" >"$work/daemon.log" 2>&1 &
    daemon=$!
    pids="$daemon $sim"
    wait_for "$work/daemon.log" "TembroCommunication Version $VERSION" "$daemon"
    echo "send 7401 0102" >&3
    wait_for "$work/daemon.log" "no callback for type 7401" "$daemon"
    target "$root$BINDIR/tembroclient" -w 60000 c1 "0001 0001 ab" >"$work/client.log" 2>&1 ||
        fail "tembroclient: $(cat "$work/client.log")"
    grep -qxF "reply type 0x8001, payload 1 bytes: 80 01 00 01 ab" "$work/client.log" ||
        fail "tembroclient: $(cat "$work/client.log")"
    echo quit >&3
    exec 3>&-
    echo "the installed daemon serves the link and a client"
    ;;

packages)
    "$CPACK" --config "$BUILD_DIR/CPackConfig.cmake" -B "$work" >"$work/log" 2>&1 ||
        fail "cpack: $(cat "$work/log")"
    for package in tembro tembro-tools; do
        deb=$(ls "$work/${package}_${VERSION}_"*.deb) || fail "no package $package"
        dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./|/|' | sort >"$work/got"
        if [ "$package" = tembro ]; then files=$firmware_files; else files=$devtools_files; fi
        printf '%s\n' $files | sort >"$work/want"
        diff -u "$work/want" "$work/got" >"$work/diff" || fail "$package (+ extra, - missing):
$(cat "$work/diff")"
        dpkg-deb -f "$deb" Depends | grep -q 'libc6 (>= ' || fail "$package does not depend on libc6"
    done
    deb=$(ls "$work/tembro_${VERSION}_"*.deb)
    dpkg-deb -e "$deb" "$work/control"
    [ -x "$work/control/postinst" ] || fail "tembro has no postinst"
    if [ "$CROSS" = TRUE ]; then
        [ "$(dpkg-deb -f "$deb" Architecture)" = mipsel ] || fail "not a mipsel package"
    elif [ "$PREVIEW" = ON ]; then
        dpkg-deb -f "$(ls "$work/tembro-tools_${VERSION}_"*.deb)" Depends | grep -q libsndfile1 ||
            fail "tembro-tools does not depend on libsndfile1"
    fi
    echo "packages: $(cd "$work" && ls ./*.deb | tr '\n' ' ')"
    ;;

*)
    fail "unknown step $step"
    ;;
esac
