# Shell functions of the emulated controller, for people at its console and
# for the host's test driver; the device benchmark runs them on the host too,
# with TEMBRO_LOG and TEMBRO_PID naming files of its own.
: "${TEMBRO_LOG:=/var/log/tembrocommd.log}"
: "${TEMBRO_PID:=/tmp/tembrocommd.pid}"

# waitfor SECONDS COMMAND...: runs COMMAND every 20 ms until it succeeds;
# fails when SECONDS pass first.
waitfor() {
    _end=$(($(date +%s) + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        [ "$(date +%s)" -ge "$_end" ] && return 1
        sleep 0.02
    done
}

# daemon_start [NAME=VALUE...]: starts tembrocommd with its output in
# $TEMBRO_LOG (the environment's words given first: the daemon reads only a
# service manager's, NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID; its line
# rate comes from the flag store, `stowage set TC_UART_BR RATE`) and waits
# until it answers on its monitor socket, which it binds after every client
# socket.
daemon_start() {
    env "$@" tembrocommd >"$TEMBRO_LOG" 2>&1 &
    echo $! >"$TEMBRO_PID"
    waitfor 30 tembroclient stats
}

# daemon_stop: ends the daemon that daemon_start started, and waits until
# it is gone (or a zombie of a shell that is not its parent).
daemon_stop() {
    [ -f "$TEMBRO_PID" ] || return 0
    _pid=$(cat "$TEMBRO_PID")
    rm -f "$TEMBRO_PID"
    kill "$_pid" 2>/dev/null || return 0
    wait "$_pid" 2>/dev/null
    waitfor 30 gone "$_pid"
}

# gone PID: whether the process has ended.
gone() {
    [ ! -e "/proc/$1" ] || grep -q '^State:.*zombie' "/proc/$1/status"
}

# counter NAME: one of the daemon's counters, e.g. counter kvp.standing_delivered.
counter() {
    tembroclient stats | sed -n "s/^$1 //p"
}

# lines FILE: the number of lines in FILE (0 when it does not exist).
lines() {
    if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi
}

# driver_reload SECONDS: unloads the serial driver's module, as a driver
# update does, and loads it again SECONDS later.
driver_reload() {
    rmmod tembro_driver || return 1
    sleep "$1"
    insmod /lib/modules/tembro_driver.ko
}

# driver_reset: the driver reports a reset of its device; its file fails
# until it is opened again.
driver_reset() {
    echo 1 >/sys/module/tembro_driver/parameters/reset
}
