#!/bin/sh
# The effect live in a web browser: fxhost serves the live view of the beat on
# a free local port for a while, prints its address, and a headless chromium
# leaves a screenshot of the page beside the demo's pictures.
# Usage: demo-live.sh BUILD_DIR [SECONDS]
set -eu
build=$1
seconds=${2:-20}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
fxhost=$build/bin/fxhost
plugin=$build/lib/libretrobarspectrum.so
out=$(cd "$build" && pwd)/demo-output
mkdir -p "$out"
log=$(mktemp)
trap 'rm -f "$log"; [ -z "${pid:-}" ] || kill "$pid" 2>/dev/null || true' EXIT

"$fxhost" "$plugin" --layout "$root/layouts/wide120.json" --signal beat --seconds "$seconds" \
    --serve 0 >"$log" 2>/dev/null &
pid=$!
until grep -q '^live view: ' "$log"; do
    kill -0 "$pid" 2>/dev/null || { cat "$log"; exit 1; }
    sleep 0.1
done
url=$(sed -n 's/^live view: //p' "$log")
echo "live view of the beat on the 120-panel wall for $seconds s: open $url"
node "$root/tests/browser/screenshot.mjs" "$url" "$out/live-view.png" || true
wait "$pid"
pid=""
echo "the live view has ended; its screenshot is beside the pictures: $out/live-view.png"
