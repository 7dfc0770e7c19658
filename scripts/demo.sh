#!/bin/sh
# Shows the daemon and the effect plug-in working without the hardware.
# Usage: demo.sh BUILD_DIR SCRATCH_DIR
set -eu
build=$1
scratch=$2
here=$(dirname "$0")

"$here/demo-daemon.sh" "$build" "$scratch"
"$here/demo-plugin.sh" "$build" "$scratch"
echo
echo "== the live view in a web browser"
"$here/demo-live.sh" "$build"
