#!/bin/sh
# Builds the emulated controller under OUT (build/device): the Malta kernel
# from the archive's package, the serial driver's module built against its
# headers with the cross compiler, and an initramfs of busybox, musl's loader,
# the guest's programs (musl builds from GUEST_TREE, stripped) and
# tools/controller/guest.
#   scripts/device-image.sh GUEST_TREE OUT [PLUGIN_TREE]
# PLUGIN_TREE, when given, is a musl tree of shared libraries: its
# plugin_render_dump (and fxhost, where built), its shared libraries and the
# example layouts go under /opt/tembro in the guest, for the device test that
# loads the plug-in there. Programs linked dynamically find musl's loader at
# /lib/ld-musl-mipsel.so.1 and their libraries through their run path or
# LD_LIBRARY_PATH=/opt/tembro/lib.
# The packages come from scripts/install-deps.sh (OUT/debs). Prints how long
# each step took.
set -eu
guest=$1
out=$2
plugin=${3:-}
repo=$(cd "$(dirname "$0")/.." && pwd)
debs=$out/debs
[ -f "$debs/abi" ] || { echo "no packages in $debs: run scripts/install-deps.sh"; exit 1; }
abi=$(cat "$debs/abi")
flavour=$abi-4kc-malta
out=$(cd "$out" && pwd)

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

# The initramfs.
started=$(date +%s)
fs=$out/initramfs
rm -rf "$fs"
mkdir -p "$fs/bin" "$fs/usr/bin" "$fs/lib/modules" "$fs/etc" "$fs/proc" "$fs/sys" "$fs/dev" \
    "$fs/tmp" "$fs/var/lib" "$fs/root"
cp "$root/bin/busybox" "$fs/bin/"
ln -s busybox "$fs/bin/sh"
cp -a "$root/lib/mipsel-linux-musl" "$root/lib/ld-musl-mipsel.so.1" "$fs/lib/"
# Without their debugging sections, which stay in GUEST_TREE for gdb.
for program in tembrocommd tembroclient stowage tembroprobe; do
    mipsel-linux-gnu-strip -o "$fs/usr/bin/$program" "$guest/bin/$program"
done
cp "$module/tembro_driver.ko" "$fs/lib/modules/"
cp "$repo/tools/controller/guest/init" "$fs/init"
cp "$repo/tools/controller/guest/tembro-device.sh" "$repo/tools/controller/guest/motd" "$fs/etc/"
cp "$repo/tools/controller/guest/console.sh" "$fs/etc/tembro-console.sh"
echo 'PATH=/usr/bin:/bin; . /etc/tembro-device.sh' >"$fs/etc/profile"
if [ -n "$plugin" ]; then
    for file in bin/plugin_render_dump lib/libretrobarspectrum.so; do
        [ -f "$plugin/$file" ] || { echo "$plugin/$file is missing"; exit 1; }
    done
    mkdir -p "$fs/opt/tembro/bin" "$fs/opt/tembro/lib"
    for program in plugin_render_dump fxhost; do
        if [ -f "$plugin/bin/$program" ]; then cp "$plugin/bin/$program" "$fs/opt/tembro/bin/"; fi
    done
    cp -a "$plugin"/lib/*.so* "$fs/opt/tembro/lib/"
    cp -r "$repo/layouts" "$fs/opt/tembro/"
fi
(cd "$fs" && find . | cpio -o -H newc --quiet) | gzip -1 >"$out/initramfs.cpio.gz"
cp "$root/boot/vmlinuz-$flavour" "$out/vmlinuz"
elapsed "initramfs made ($(du -k "$out/initramfs.cpio.gz" | cut -f1) KiB)" "$started"
