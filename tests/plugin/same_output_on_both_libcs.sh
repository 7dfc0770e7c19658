#!/bin/sh
# same_output_on_both_libcs.sh OUTDIR GLIBC_TREE GLIBC_ROOT MUSL_TREE LAYOUT...
#
# Runs plugin_render_dump of a glibc and of a musl mipsel build tree, each
# loading its own plug-in under qemu-mipsel (the musl one under musl's loader,
# /lib/ld-musl-mipsel.so.1), and fails unless the two dumps are the same byte
# for byte.
set -eu
out=$1 glibc=$2 glibc_root=$3 musl=$4
shift 4

for file in "$glibc/bin/plugin_render_dump" "$glibc/lib/libretrobarspectrum.so" \
    "$musl/bin/plugin_render_dump" "$musl/lib/libretrobarspectrum.so"; do
    if [ ! -f "$file" ]; then
        echo "$file is missing: build the targets plugin_render_dump and" \
            "retrobarspectrum in $glibc first (make test-mipsel-musl does)" >&2
        exit 1
    fi
done

mkdir -p "$out"
qemu-mipsel -L "$glibc_root" "$glibc/bin/plugin_render_dump" \
    "$glibc/lib/libretrobarspectrum.so" "$out/glibc.txt" "$@" >/dev/null
qemu-mipsel "$musl/bin/plugin_render_dump" \
    "$musl/lib/libretrobarspectrum.so" "$out/musl.txt" "$@" >/dev/null

if cmp "$out/glibc.txt" "$out/musl.txt"; then
    echo "same: $(wc -c <"$out/musl.txt") bytes, $(grep -c '^frame ' "$out/musl.txt") frames"
else
    diff "$out/glibc.txt" "$out/musl.txt" | head -n 20
    exit 1
fi
