#!/bin/sh
# Builds the emulated controller under OUT (build/device): the Malta kernel
# from the archive's package, the serial driver's module built against its
# headers with the cross compiler, and two initramfs images of busybox and
# the guest tree's device root (the musl build's install for /usr with
# musl's loader at /lib/ld-musl-mipsel.so.1, see cmake/TembroDeviceRoot.cmake):
# - the firmware image (OUT/firmware, OUT/firmware.cpio.gz): what the
#   controller runs, the daemon, the plug-in and the client library beside
#   the platform's stand-ins (the flag store and its library, the host
#   utilities library, the module, the C library) and its licences, with
#   tools/controller/guest/firmware-init starting the daemon;
# - the test image (OUT/test, OUT/test.cpio.gz), which the device tests and
#   the benchmark boot: the same and the tools (tembroclient, tembrosim,
#   fxhost and the example layouts, the guest tree's tembroprobe, the shell
#   functions of tools/controller/guest).
# Neither has the development kit (headers, CMake and pkg-config files, the
# libraries' link names) or the service manager's files.
#   scripts/device-image.sh GUEST_TREE OUT
# GUEST_TREE is a musl build with the device's own paths whose targets
# device_root and tembroprobe are built. Its binaries go in stripped (the
# tree keeps them whole, for gdb). Every dynamically linked one must ask for
# the loader the device root carries, the one the musl build's tests ran
# under, and be built for its kind of floating point (hard, as Debian's).
# The packages come from scripts/install-deps.sh (OUT/debs). Prints how long
# each step took.
set -eu
guest=$1
out=$2
repo=$(cd "$(dirname "$0")/.." && pwd)
debs=$out/debs
[ -f "$debs/abi" ] || { echo "no packages in $debs: run scripts/install-deps.sh"; exit 1; }
abi=$(cat "$debs/abi")
flavour=$abi-4kc-malta
out=$(cd "$out" && pwd)
device_root=$(sed -n 's/^TEMBRO_DEVICE_ROOT:PATH=//p' "$guest/CMakeCache.txt")
[ -d "$device_root/usr" ] || { echo "no device root in $guest: build its target device_root"; exit 1; }

elapsed() {
    echo "$1: $(($(date +%s) - $2)) s"
}

# The packages, unpacked once per download.
started=$(date +%s)
root=$out/root
if ! cmp -s "$debs/abi" "$root/.abi" 2>/dev/null; then
    rm -rf "$root"
    mkdir -p "$root"
    for deb in "$debs"/*.deb; do
        dpkg-deb -x "$deb" "$root"
    done
    # The headers name their common half and the host's kbuild by absolute
    # paths under /usr: point them into this tree and at the host's kbuild.
    sed -i "s|^include /usr/src/|include $root/usr/src/|" \
        "$root/usr/src/linux-headers-$flavour/Makefile"
    kbuild=$(readlink "$root/usr/src/linux-headers-$flavour/scripts" | sed 's|.*/lib/||; s|/scripts$||')
    mkdir -p "$root/usr/lib"
    ln -sfn "/usr/lib/$kbuild" "$root/usr/lib/$kbuild"
    [ -d "/usr/lib/$kbuild" ] || { echo "$kbuild is not installed: run scripts/install-deps.sh"; exit 1; }
    cp "$debs/abi" "$root/.abi"
fi
elapsed "packages unpacked" "$started"

# The module, built where Kbuild may write beside the sources.
started=$(date +%s)
module=$out/module
mkdir -p "$module"
cp "$repo"/platform/tembrodriver/module/Kbuild "$repo"/platform/tembrodriver/module/*.c "$module/"
make -s -C "$root/usr/src/linux-headers-$flavour" M="$module" ARCH=mips \
    CROSS_COMPILE=mipsel-linux-gnu- KBUILD_MODPOST_WARN= modules
elapsed "module built" "$started"

# The test image's tree first; the firmware image is it less the tools.
started=$(date +%s)
fs=$out/test
rm -rf "$fs" "$out/initramfs"
mkdir -p "$fs/bin" "$fs/lib/modules" "$fs/etc" "$fs/proc" "$fs/sys" "$fs/dev" \
    "$fs/tmp" "$fs/var/lib" "$fs/root"
cp "$root/bin/busybox" "$fs/bin/"
ln -s busybox "$fs/bin/sh"
cp -R "$device_root/." "$fs/"
cp "$guest/bin/tembroprobe" "$fs/usr/bin/"
# The development kit and what only a service manager or a host reads.
rm -rf "$fs/usr/include" "$fs/usr/lib/cmake" "$fs/usr/lib/pkgconfig" "$fs/usr/lib/systemd" \
    "$fs/usr/lib/sysusers.d" "$fs/usr/share/tembro/wireshark"
rm -f "$fs"/usr/share/doc/*/changelog.gz
for link in "$fs"/usr/lib/lib*.so; do
    [ -L "$link" ] && rm "$link"  # a link name for the linker; programs ask for lib*.so.N
done
# One C++ runtime a process: the daemon carries its own, so the flag
# store's library, which it loads, must carry none.
if mipsel-linux-gnu-nm -D "$fs"/usr/lib/libstowage.so.1 | grep -q '__cxa_\|_ZNSt\|_ZSt'; then
    echo "libstowage.so.1 carries C++ runtime symbols"
    exit 1
fi

# is_elf FILE
is_elf() {
    [ "$(head -c 4 "$1" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]
}
# float_kind FILE: hard or soft, the floating point the file was built for.
# Hard float comes in variants the kernel runs side by side (the loader's
# "any FPU" beside a program's "double precision"); soft float it cannot mix
# with them.
float_kind() {
    if readelf -A "$1" | grep -q '^FP ABI: *Soft float'; then echo soft; else echo hard; fi
}
loader_float=""
for file in $(cd "$fs" && find usr lib -type f); do
    is_elf "$fs/$file" || continue
    interpreter=$(readelf -l "$fs/$file" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
    if [ -n "$interpreter" ]; then
        [ -f "$fs$interpreter" ] || { echo "$file asks for the loader $interpreter, which the image lacks"; exit 1; }
        [ -n "$loader_float" ] || loader_float=$(float_kind "$fs$interpreter")
        [ "$(float_kind "$fs/$file")" = "$loader_float" ] ||
            { echo "$file is built for $(float_kind "$fs/$file") float, its loader for $loader_float"; exit 1; }
    fi
    case $file in
    lib/ld-musl-*) ;;  # Debian's, stripped already
    *.so) mipsel-linux-gnu-strip --strip-unneeded "$fs/$file" ;;
    *) mipsel-linux-gnu-strip "$fs/$file" ;;
    esac
done
# The module without its debugging sections (the kernel needs its symbols).
mipsel-linux-gnu-strip --strip-debug -o "$fs/lib/modules/tembro_driver.ko" "$module/tembro_driver.ko"

firmware=$out/firmware
rm -rf "$firmware"
cp -a "$fs" "$firmware"
rm -f "$firmware"/usr/bin/fxhost "$firmware"/usr/bin/tembroclient "$firmware"/usr/bin/tembrosim \
    "$firmware"/usr/bin/tembroprobe
rm -rf "$firmware/usr/share/tembro" "$firmware/usr/share/doc/tembro-tools"
cp "$repo/tools/controller/guest/firmware-init" "$firmware/init"

cp "$repo/tools/controller/guest/init" "$fs/init"
cp "$repo/tools/controller/guest/tembro-device.sh" "$repo/tools/controller/guest/motd" "$fs/etc/"
cp "$repo/tools/controller/guest/console.sh" "$fs/etc/tembro-console.sh"
echo 'PATH=/usr/sbin:/usr/bin:/bin; . /etc/tembro-device.sh' >"$fs/etc/profile"
for image in firmware test; do
    (cd "$out/$image" && find . | cpio -o -H newc --quiet) | gzip -9 >"$out/$image.cpio.gz"
done
rm -f "$out/initramfs.cpio.gz"
cp "$root/boot/vmlinuz-$flavour" "$out/vmlinuz"
elapsed "images made (firmware $(du -k "$out/firmware.cpio.gz" | cut -f1) KiB, test $(du -k "$out/test.cpio.gz" | cut -f1) KiB, kernel $(du -k "$out/vmlinuz" | cut -f1) KiB)" "$started"
