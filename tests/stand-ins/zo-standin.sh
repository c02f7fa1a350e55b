#!/bin/sh
# Stand-in component program for the master's end-to-end tests, the benchmark
# and the demo. One script, installed under several names: <base>/bin/zo-<name>
# (and the master's generations of it, zo-<name>.current and so on).
#
# Every line it writes goes to <dir>/<name>.log, <dir> being $ZO_STANDIN_DIR or
# else <base>/stand-in (next to the bin directory it runs from):
#   start pid=P since=T index=I file=F stamp=S args=A...
#                                                  at start (F: the file run; T:
#                                                  its start time, field 22 of
#                                                  /proc/P/stat, which tells
#                                                  this process from a later
#                                                  one given the same pid)
#   signal NAME pid=P index=I                      each signal it catches
#   exit pid=P index=I code=C                      when it ends by itself
#   version pid=P file=F stamp=S                   when asked for its version
# The line "stamp=" below is what an installer may rewrite to tell two copies
# (an update and the file it replaced) apart.
#
# What it does is read at each start from <dir>/<name>-<index>.mode, else
# <dir>/<name>.mode (one line):
#   run              (default) runs until SIGINT or SIGTERM, then exits 0
#   crash [CODE [S]] exits with CODE (default 3) after S seconds (default 0)
#   ignore-int       records SIGINT and goes on running
#   slow-int S       exits 0 S seconds after SIGINT
# "zo-<name> version" prints "version V", V from <dir>/<name>.version (default
# 1.0.0), and exits 0.
stamp=original

file=${0##*/}
name=${file#zo-}
name=${name%%.*}
bindir=$(cd "$(dirname "$0")" && pwd)
dir=${ZO_STANDIN_DIR:-${bindir%/*}/stand-in}
mkdir -p "$dir"
log=$dir/$name.log
pid=$$

start_time() {
    read -r stat < "/proc/$pid/stat"
    # shellcheck disable=SC2086
    set -- ${stat##*) }
    shift 19
    since=$1
}

if [ "${1:-}" = version ]; then
    echo "version pid=$pid file=$file stamp=$stamp" >> "$log"
    if [ -r "$dir/$name.version" ]; then echo "version $(cat "$dir/$name.version")"; else echo "version 1.0.0"; fi
    exit 0
fi

index=
prev=
for a in "$@"; do
    [ "$prev" = -i ] && index=$a
    prev=$a
done

mode=run
for f in "$dir/$name-$index.mode" "$dir/$name.mode"; do
    if [ -r "$f" ]; then mode=$(cat "$f"); break; fi
done

sleeper=
finish() {
    if [ -n "$sleeper" ]; then kill "$sleeper" 2>/dev/null; fi
    echo "exit pid=$pid index=$index code=$1" >> "$log"
    exit "$1"
}

on_signal() {
    echo "signal $1 pid=$pid index=$index" >> "$log"
    case $mode in
        ignore-int) [ "$1" = INT ] && return ;;
        slow-int*) sleep "${mode#slow-int }"; finish 0 ;;
    esac
    finish 0
}
trap 'on_signal INT' INT
trap 'on_signal TERM' TERM
trap 'on_signal HUP' HUP
trap 'on_signal USR1' USR1
# Written once the traps are set: a signal sent after this line is seen.
start_time
echo "start pid=$pid since=$since index=$index file=$file stamp=$stamp args=$*" >> "$log"

# shellcheck disable=SC2086
set -- $mode
case $1 in
    crash)
        [ "${3:-0}" = 0 ] || sleep "$3"
        finish "${2:-3}" ;;
esac

# Short sleeps in the background, so that a signal is handled at once and a
# sleeper orphaned by a SIGKILL of this shell is gone soon after.
while :; do
    sleep 2 &
    sleeper=$!
    wait "$sleeper"
    sleeper=
done
