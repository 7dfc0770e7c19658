#!/bin/sh
# The daemon against the simulated co-processor: start-up lines, frames from
# the co-processor (unmatched, mode selection, bad header), a pause and a
# resume through the flag store command line, the three roads of the local
# clients (a request and its reply, a standing frame, the border router's
# bare payloads) with the client command line, then a clean stop.
# Usage: demo-daemon.sh BUILD_DIR SCRATCH_DIR
# The build must have been configured with
#   -DTEMBRO_DEVICE_PATH=SCRATCH_DIR/tembro_driver -DTEMBRO_SOCKET_DIR=SCRATCH_DIR
set -eu
build=$1
scratch=$2
bin=$build/bin
for program in tembrocommd tembrosim stowage tembroclient; do
    [ -x "$bin/$program" ] || { echo "missing $bin/$program: build first" >&2; exit 1; }
done

mkdir -p "$scratch"
STOWAGE_DIR=$scratch/stowage
export STOWAGE_DIR
fifo=$scratch/sim.commands
daemon_log=$scratch/daemon.log
sim_log=$scratch/sim.log
rm -f "$fifo"
mkfifo "$fifo"
: > "$daemon_log"
: > "$sim_log"

sim_pid=""
daemon_pid=""
cleanup() {
    [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -f "$fifo"
}
trap 'cleanup' EXIT INT TERM

shown_daemon=0
shown_sim=0
# Prints the lines both programs wrote since the last call.
show() {
    sleep "${1:-0.5}"
    total=$(wc -l < "$sim_log")
    tail -n +"$((shown_sim + 1))" "$sim_log" | head -n "$((total - shown_sim))" | sed 's/^/  co-processor| /'
    shown_sim=$total
    total=$(wc -l < "$daemon_log")
    tail -n +"$((shown_daemon + 1))" "$daemon_log" | head -n "$((total - shown_daemon))" | sed 's/^/  tembrocommd | /'
    shown_daemon=$total
}
say() { printf '\n== %s\n' "$*"; }
sim() { echo "$*" >&3; }

"$bin/stowage" set SYS_TC_PAUSE 0
"$bin/stowage" set SYS_TC_PAUSED 0
"$bin/stowage" set TC_TMB_MD_SEL 0
"$bin/stowage" set TC_UART_BR 0

say "co-processor simulator on $scratch/tembro_driver"
exec 3<>"$fifo"
"$bin/tembrosim" "$scratch/tembro_driver" < "$fifo" > "$sim_log" 2>&1 &
sim_pid=$!
show 0.5

say "tembrocommd starts"
"$bin/tembrocommd" > "$daemon_log" 2>&1 &
daemon_pid=$!
show 1

say "a frame nobody registered for (type 7401)"
sim send 7401 0102
show

say "the co-processor asks for a mode selection (type FEED)"
sim send FEED
show
echo "  TC_TMB_MD_SEL = $("$bin/stowage" get TC_TMB_MD_SEL)"

say "a header announcing 1281 payload bytes"
sim oversize 1234
show

say "pause: stowage set SYS_TC_PAUSE 1"
"$bin/stowage" set SYS_TC_PAUSE 1
show
echo "  SYS_TC_PAUSED = $("$bin/stowage" get SYS_TC_PAUSED)"

say "a frame while paused is not read"
sim send 7402 03
show

say "resume: stowage set SYS_TC_PAUSE 0"
"$bin/stowage" set SYS_TC_PAUSE 0
show
echo "  SYS_TC_PAUSED = $("$bin/stowage" get SYS_TC_PAUSED)"

say "frames are read again after the resume (type 7403)"
sim send 7403 04
show

say "client c1 sends a request: tembroclient c1 0201 0002 cafe"
c1_log=$scratch/c1.log
status=0
"$bin/tembroclient" -w 3000 c1 "0201 0002 cafe" > "$c1_log" 2>&1 || status=$?
show 0.2
sed 's/^/  c1          | /' "$c1_log"
echo "  tembroclient exit status $status (0: the reply came)"

say "kvp listens; the co-processor sends a frame of kvp's standing type 9401"
kvp_log=$scratch/kvp.log
"$bin/tembroclient" -l kvp > "$kvp_log" 2>&1 &
kvp_pid=$!
sleep 0.5
sim send 9401 0a0b0c
show
kill "$kvp_pid"
wait "$kvp_pid" 2>/dev/null || true
sed 's/^/  kvp         | /' "$kvp_log"

say "border router: sends the bare payload beef; the co-processor's 8901 frame comes back as its payload"
otbr_log=$scratch/otbr.log
"$bin/tembroclient" -w 3000 otbr beef > "$otbr_log" 2>&1 &
otbr_pid=$!
sleep 0.5
sim send 8901 112233
status=0
wait "$otbr_pid" || status=$?
show
sed 's/^/  otbr        | /' "$otbr_log"
echo "  tembroclient exit status $status (the 8900 reply is not forwarded; the 8901 payload is)"

say "stop"
kill "$daemon_pid"
wait "$daemon_pid" 2>/dev/null || true
daemon_pid=""
sim quit
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
exec 3>&-
show 0
echo "  daemon and simulator stopped"
