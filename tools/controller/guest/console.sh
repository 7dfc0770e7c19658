# The console of a test run: runs each line the host sends, with the
# functions of tembro-device.sh, and prints nothing of its own but "@@ready"
# once it takes commands (no prompt, no banner: it is not an interactive
# shell). Background jobs stay this shell's, so a later line can wait for
# them.
PATH=/usr/sbin:/usr/bin:/bin
. /etc/tembro-device.sh
echo "@@ready"
# Each line starts with $? as the last one left it, so that the host's
# "echo @@done SEQ $?" reports the command before it, not the read.
_status() { return "$1"; }
_last=0
while IFS= read -r _line; do
    eval "_status $_last; $_line"
    _last=$?
done
