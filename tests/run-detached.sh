#!/bin/sh
# Runs a command (a Wine program through wine-run.sh) so that CTest sees it end when it
# ends.
#
#   run-detached.sh COMMAND [ARGS...]
#
# The first Wine process of a prefix starts Wine's system processes (services.exe,
# explorer.exe, ...), and they inherit its standard handles. CTest waits until every
# writer of a test's output pipe has gone, so the test that happened to start them was
# measured, and timed out, by their lifetime: until the whole prefix went idle, often
# tens of seconds after the test itself had finished. Here the command writes to a file
# instead, streamed to our output by tail until the command exits; the system processes
# keep only the file. The command's exit code is ours.
set -u

out=$(mktemp "${TMPDIR:-/tmp}/zv-test-out.XXXXXX") || exit 2
pid= tail_pid=
# A SIGTERM (a CTest timeout) ends the command too and leaves no file behind.
trap 'kill $pid $tail_pid 2>/dev/null; rm -f "$out"; exit 143' TERM INT HUP
"$@" </dev/null >"$out" 2>&1 &
pid=$!
tail -s 0.1 -n +1 --pid=$pid -f "$out" &
tail_pid=$!
wait $pid
rc=$?
wait $tail_pid
rm -f "$out"
exit $rc
