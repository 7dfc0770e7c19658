#!/bin/sh
# The effect plug-in in the host stand-in: its descriptor and slices, a few
# seconds of the synthetic beat and sweep rendered as pictures, raw audio on
# standard input, and how to watch live audio.
# Usage: demo-plugin.sh BUILD_DIR SCRATCH_DIR
set -eu
build=$1
scratch=$2
here=$(cd "$(dirname "$0")" && pwd)
layouts=$(cd "$here/.." && pwd)/layouts
fxhost=$build/bin/fxhost
plugin=$build/lib/libretrobarspectrum.so
for file in "$fxhost" "$plugin"; do
    [ -e "$file" ] || { echo "missing $file: build first" >&2; exit 1; }
done
out=$(cd "$build" && pwd)/demo-output
mkdir -p "$out" "$scratch"

echo "== plug-in descriptor and set-up on the 9-panel layout"
"$fxhost" "$plugin" --layout "$layouts/nine.json"

echo
echo "== 4 s of the synthetic beat on the 30-panel wall"
"$fxhost" "$plugin" --layout "$layouts/wall30.json" --signal beat --seconds 4 \
    --png "$out/beat-wall30.png" --gif "$out/beat-wall30.gif" | tail -n 3

echo
echo "== 4 s of the sine sweep on the 120-panel wall (40 slices)"
"$fxhost" "$plugin" --layout "$layouts/wide120.json" --signal sweep --seconds 4 \
    --png "$out/sweep-wide120.png" --gif "$out/sweep-wide120.gif" | tail -n 3

echo
echo "== 1 s of noise as raw CD audio, piped in as a recorder would"
head -c 176400 /dev/urandom | "$fxhost" "$plugin" --layout "$layouts/wall30.json" --audio - |
    tail -n 2

echo
echo "pictures of the effect:"
for file in beat-wall30.png beat-wall30.gif sweep-wide120.png sweep-wide120.gif; do
    echo "  $out/$file"
done
echo
echo "to watch live audio move the bars in this terminal (Ctrl-C ends it):"
echo "  arecord -f cd -t raw | $fxhost $plugin --layout $layouts/wall30.json --audio - --term"
echo "(arecord is in the package alsa-utils; with PulseAudio or PipeWire, 'parec --raw'"
echo " does the same, and 'parec --raw -d @DEFAULT_MONITOR@' shows what the computer plays)"
