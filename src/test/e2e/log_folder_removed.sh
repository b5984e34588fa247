#!/usr/bin/env bash
# The log folder removed (rm -rf) during a burst of log lines: the agent at
# load time, run by a normal user (nobody when the case runs as root), one
# thread handing junk requests to sessionControl as fast as it can. Once the
# current file holds some 2 MiB its folder goes; the bursts go on until the
# rotation finds the folder gone. That rotation says once on the console that
# the log goes to /tmp instead, and the log goes on there. No log file, open
# (deleted or not) or left in /tmp, grows past the rotation size by more than
# a line.
source "$(dirname "$0")/lib/attach.sh"

NOBODY=65534
ROTATE=20971520
# A file is rotated after the line that passes the size.
BOUND=$((ROTATE + 8192))
BEFORE_REMOVAL=$((2 * 1024 * 1024))
AFTER_FALLBACK=$((3 * 1024 * 1024))
# Requests per burst once the folder is gone.
N=20000
MAX_REQUESTS=2000000
JUNK=$(printf '\377\377 junk #####' | base64 -w0)
SENT=0
RUNNING=
MARK="$E2E_ROOT/started"
# A case that fails with the application running ends it first: nothing is
# written to /tmp after its files there are removed (only those made since it
# started: another process that had its id may have left its own).
trap 'if [ -n "$RUNNING" ]; then kill -KILL "$TARGET_PID" 2>/dev/null || true; wait "$TARGET_PID" 2>/dev/null || true; fi
  if [ -n "$TARGET_PID" ]; then find /tmp -maxdepth 1 -name "ZRA_${TARGET_PID}_*" -newer "$MARK" -delete 2>/dev/null || true; fi
  rm -rf "$E2E_ROOT"' EXIT

# What the JVM reads is copied where its user can read it: the build tree may
# sit in a folder only its owner can enter.
umask 022
chmod 0755 "$E2E_ROOT"
mkdir -p "$E2E_ROOT/jars" "$E2E_ROOT/home" "$E2E_ROOT/removed/logs" "$E2E_ROOT/removed/work"
cp -R "$ZRA_TEST_CLASSES" "$E2E_ROOT/classes"
ZRA_TEST_CLASSES="$E2E_ROOT/classes"
lib=$(attach_install "$E2E_ROOT/install/lib/native")
"$(dirname "$ZRA_JAVA")/jar" cf "$E2E_ROOT/jars/host.jar" -C "$ZRA_TEST_CLASSES" com/quillmet
chmod -R a+rX "$E2E_ROOT/classes" "$E2E_ROOT/install" "$E2E_ROOT/jars"
USER_ID=$(id -u)
if [ "$USER_ID" -eq 0 ]; then
  USER_ID=$NOBODY
  # setpriv execs java: the pid is java's.
  E2E_RUN_AS="setpriv --reuid=$NOBODY --regid=$NOBODY --clear-groups"
  chown "$NOBODY:$NOBODY" "$E2E_ROOT/home" "$E2E_ROOT/removed/logs" "$E2E_ROOT/removed/work"
fi
export HOME="$E2E_ROOT/home"
cd "$E2E_ROOT"
touch "$MARK"

# burst_start <n>: hands a burst of n requests over, its answer not waited
# for; sets BURST_SEQ. Their numbers stay below 100000: the fixture writes
# them in five digits.
burst_start() {
  BURST_SEQ=$(($(grep -cE '^end [0-9]+$' "$TARGET_OUT") + 1))
  echo "$BURST_SEQ burst $((SENT % 40000)) $1 0 $JUNK" >&3
  BURST_N=$1
  SENT=$((SENT + $1))
}

# burst_done: whether the last burst was answered.
burst_done() {
  grep -qx "end $BURST_SEQ" "$TARGET_OUT"
}

# burst_end: waits for the last burst's answer.
burst_end() {
  local end=$((SECONDS + 120))
  until burst_done; do
    [ "$SECONDS" -lt "$end" ] || fail "no answer to a burst of $BURST_N requests"
    sleep 0.05
  done
  SEQ=$BURST_SEQ WANT="sent $BURST_N" awk '$0 == "end " (ENVIRON["SEQ"] - 1) { sent = 0 }
    $0 == ENVIRON["WANT"] { sent = 1 } $0 == "end " ENVIRON["SEQ"] { exit !sent }' "$TARGET_OUT" ||
    fail "a burst of $BURST_N requests was not handed over"
}

# burst: one more burst of N requests, handed over.
burst() {
  burst_start "$N"
  burst_end
}

# open_logs: "<size> <path>" of each log file the application holds open,
# " (deleted)" after the path of one no longer in its folder. A file open
# twice counts once, at the larger size seen.
open_logs() {
  local fd path size
  for fd in /proc/"$TARGET_PID"/fd/*; do
    path=$(readlink "$fd" 2>/dev/null) || continue
    case "${path% (deleted)}" in
      */ZRA_"$TARGET_PID"_*.log)
        size=$(stat -L -c %s "$fd" 2>/dev/null) || continue
        echo "$size $path"
        ;;
    esac
  done | sort -k2 -k1,1nr | awk '{ path = substr($0, index($0, " ") + 1) } !(path in seen) { seen[path]; print }'
}

# expect_open_bounded <when>: no log file held open is over the bound.
expect_open_bounded() {
  local open
  open=$(open_logs)
  awk -v bound="$BOUND" '$1 > bound { over = 1 } END { exit over }' <<<"$open" ||
    fail "$1: a log file held open is over $BOUND bytes after $SENT requests, $(fallback_lines | wc -l) console lines of a file not opened:
$open
$(ls -lL /proc/"$TARGET_PID"/fd 2>&1)"
}

# fallback_lines: the console lines of a file that could not be opened.
fallback_lines() {
  grep -F "] Failed to open file [" "$TARGET_OUT" || true
}

TARGET_JAVA_OPTIONS=("-Xbootclasspath/a:$E2E_ROOT/jars/host.jar" "-agentpath:$lib")
target_start removed
RUNNING=1
[ "$(stat -c %u /proc/"$TARGET_PID")" -eq "$USER_ID" ] || fail "java does not run as user $USER_ID"
wait_for_bridge 30
log=$(target_log)
[ "$(stat -c %u "$log")" -eq "$USER_ID" ] || fail "$log is not user $USER_ID's: $(ls -l "$log")"
started=$SECONDS
# For the whole case: a loaded machine drops most lines of a burst.
end=$((SECONDS + 300))

# The folder goes while a burst is being logged.
removed_at=
until [ -n "$removed_at" ]; do
  [ "$SECONDS" -lt "$end" ] && [ "$SENT" -lt "$MAX_REQUESTS" ] ||
    fail "$SENT requests logged $(stat -c %s "$log") bytes in $log"
  burst_start 60000
  until burst_done; do
    if [ "$(stat -c %s "$log")" -ge "$BEFORE_REMOVAL" ]; then
      rm -rf "$TARGET_LOGS"
      removed_at=$SECONDS
      echo "removed $TARGET_LOGS during a burst; log files held open:"
      open_logs
      break
    fi
    sleep 0.01
  done
  burst_end
done

until [ -n "$(fallback_lines)" ]; do
  expect_open_bounded "the folder removed"
  [ "$SECONDS" -lt "$end" ] && [ "$SENT" -lt "$MAX_REQUESTS" ] ||
    fail "no console line $((SECONDS - removed_at)) s after the folder was removed, $SENT requests in all; log files held open:
$(open_logs)
$(ls -lL /proc/"$TARGET_PID"/fd 2>&1)
console:
$(grep -v "Logger has been throttled" "$TARGET_OUT")"
  burst
done
line=$(fallback_lines)
echo "$((SECONDS - removed_at)) s after the removal, $SENT requests in all: $line"
[ "$(wc -l <<<"$line")" -eq 1 ] || fail "more than one console line: $line"
fallback=${line##*, logging to [}
fallback=${fallback%] instead}
WANT="] Failed to open file [$TARGET_LOGS/ZRA_${TARGET_PID}_" awk 'index($0, ENVIRON["WANT"]) { f = 1 } END { exit !f }' <<<"$line" ||
  fail "the console line names another file: $line"
[[ "$line" == *"_0.log] for writing , error No such file or directory , logging to [$fallback] instead" ]] ||
  fail "not the console line of a folder gone: $line"
case "$fallback" in
  /tmp/ZRA_"$TARGET_PID"_*_0.log) ;;
  *) fail "the log went to [$fallback]" ;;
esac

# The log goes on in the fallback file.
until [ "$(stat -c %s "$fallback" 2>/dev/null || echo 0)" -ge "$AFTER_FALLBACK" ]; do
  expect_open_bounded "the log in /tmp"
  [ "$SECONDS" -lt "$end" ] && [ "$SENT" -lt "$MAX_REQUESTS" ] ||
    fail "$SENT requests, $(stat -c %s "$fallback" 2>&1) bytes in $fallback"
  burst
done
expect_open_bounded "the log in /tmp"
echo "log files held open after $SENT requests:"
open_logs
[ -s "$fallback" ] || fail "nothing logged in $fallback"
target_stop
RUNNING=
echo "$SENT requests in $((SECONDS - started)) s"

left=$(find /tmp -maxdepth 1 -name "ZRA_${TARGET_PID}_*.log" -newer "$MARK" 2>/dev/null || true)
[ -n "$left" ] || fail "no log file of process $TARGET_PID left in /tmp"
echo "left in /tmp:"
while read -r file; do
  size=$(stat -c %s "$file")
  echo "$size $file"
  [ "$size" -le "$BOUND" ] || fail "$file holds $size bytes, over $BOUND"
done <<<"$left"
[ "$(fallback_lines | wc -l)" -eq 1 ] || fail "more than one console line: $(fallback_lines)"
