#!/bin/sh
# Boots the emulated controller with its console on this terminal (Ctrl-A x
# ends the emulator, Ctrl-A c its monitor): the test image, or with
# "firmware" the firmware image (see scripts/device-image.sh). The guest
# starts the daemon on /proc/tembro_driver; the simulator plays the
# co-processor on the host end of ttyS1, writing at the daemon's default
# rate (921600 bit/s; `pace RATE` after a rate override, `pace off` for the
# emulator's own speed): its lines go to IMAGE/sim.log, its commands are
# read from the FIFO IMAGE/sim-commands (echo 'send 9401 0a0b'
# >build/device/sim-commands).
#   scripts/device.sh IMAGE TEMBROSIM [firmware|test]
set -eu
image=$1
tembrosim=$2
initramfs=$image/${3:-test}.cpio.gz
# The line's socket: a short path (unix socket paths hold 107 characters).
dir=$(mktemp -d /tmp/tembro-device.XXXXXX)
line=$dir/line
commands=$image/sim-commands
rm -f "$commands"
mkfifo "$commands"
# Held open for writing so that the simulator never reads an end of input.
exec 3<>"$commands"
# The emulator makes the socket as it starts; the simulator connects then.
(
    while [ ! -S "$line" ]; do sleep 0.1; done
    exec "$tembrosim" --pace 921600 --line "$line" <"$commands" >"$image/sim.log" 2>&1
) &
sim=$!
trap 'kill $sim 2>/dev/null; rm -rf "$dir" "$commands"' EXIT
echo "the co-processor's line: $line (echo quit >$commands, and the simulator lets go of it)"
echo "booting the emulated controller (about a minute; Ctrl-A x ends it)"
qemu-system-mipsel -M malta -cpu 24Kc -smp 1 -m 256 -nodefaults -display none -no-reboot \
    -kernel "$image/vmlinuz" -initrd "$initramfs" \
    -append "console=ttyS0 quiet" \
    -serial mon:stdio -serial "unix:$line,server=on,wait=off"
