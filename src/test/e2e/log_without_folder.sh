#!/usr/bin/env bash
# Nothing names a log folder: the agent runs without an application name and
# the host agent's classes are on no class path (the application's class path
# holds its own class alone).
# - forced: loaded at start with ZRA_LOG_FILE_PATH, the log is there from the
#   first line, and the failed binding names the missing class;
# - fallback: loaded at start without it, the lines wait until the JVM has
#   been ready 5 s, then go to /tmp; an application that loads 400 classes
#   the agent logs fills the waiting queue past 300 meanwhile: one throttle
#   notice on stderr, not one per lost line;
# - exit: loaded at start without it, the JVM exits before that deadline:
#   the lines that waited go to /tmp at the exit;
# - attach: attached with jcmd, the failure names the missing class.
source "$(dirname "$0")/lib/attach.sh"

lib=$(attach_install "$E2E_ROOT/install/lib/native" none)
app="$E2E_ROOT/app"
mkdir -p "$app/zra/fixtures" "$E2E_ROOT/home"
cp "$ZRA_TEST_CLASSES"/zra/fixtures/OutOfMemoryBurst*.class "$app/zra/fixtures/"
export HOME="$E2E_ROOT/home"
NOT_BOUND="Host agent classes not bound yet, trying again every second: class com/quillmet/apm/bootstrap/profiler/ProfilerService not found"
THROTTLED=" Logger has been throttled , ignoring the message"
APP_PID=
# The fallback files are the agent's own, in /tmp: removed with the rest
# (only those of the application: another process that had its id may have
# left its own).
trap 'if [ -n "$APP_PID" ]; then logs_of_app /tmp | xargs -r rm -f; fi; rm -rf "$E2E_ROOT"' EXIT

# app_start <name> <OutOfMemoryErrors> <aggregator classes> <java options...>: starts the
# application, fed through a fifo, with its standard output and error apart;
# waits for the end of its burst. Sets APP_PID, APP_OUT, APP_ERR.
app_start() {
  local dir="$E2E_ROOT/$1" count=$2 classes=$3
  shift 3
  mkdir -p "$dir"
  mkfifo "$dir/in"
  APP_MARK="$dir/started"
  touch "$APP_MARK"
  APP_OUT="$dir/java.out"
  APP_ERR="$dir/java.err"
  "$ZRA_JAVA" -Xcheck:jni -Xmx16m "$@" -cp "$app" zra.fixtures.OutOfMemoryBurst "$count" "$classes" \
    <"$dir/in" >"$APP_OUT" 2>"$APP_ERR" &
  APP_PID=$!
  exec 3>"$dir/in"
  wait_for_text "$APP_OUT" "burst done $count" 120
}

# app_stop: ends the application's input and waits for it; shows its output.
app_stop() {
  exec 3>&-
  local rc=0
  wait "$APP_PID" || rc=$?
  cat "$APP_OUT" "$APP_ERR" >&2
  [ "$rc" -eq 0 ] || fail "the application exited with $rc"
}

# logs_of_app <folder> [pattern end]: the application's log files there, made
# since it started (other processes that had its id may have left theirs).
# find fails when an entry of another process's vanishes from /tmp while it
# looks: what it found of ours stands.
logs_of_app() {
  find "$1" -maxdepth 1 -name "ZRA_${APP_PID}_*${2:-}" -newer "$APP_MARK" 2>/dev/null || true
}

# wait_for_log <folder> <seconds>: prints the application's current log file
# once it exists.
wait_for_log() {
  local end=$((SECONDS + $2)) file
  until file=$(logs_of_app "$1" _0.log | head -n 1) && [ -n "$file" ]; do
    [ "$SECONDS" -lt "$end" ] || fail "no log file of process $APP_PID in $1"
    sleep 0.05
  done
  echo "$file"
}

# forced
export ZRA_LOG_FILE_PATH="$E2E_ROOT/forced/logs"
app_start forced 0 0 "-agentpath:$lib"
log=$(wait_for_log "$ZRA_LOG_FILE_PATH" 30)
wait_for_line "$log" "$NOT_BOUND"
e2e_expect_line "$log" "Agent has been injected successfuly"
app_stop
[ -z "$(logs_of_app /tmp)" ] || fail "forced: a log file in /tmp"
echo "forced: logged in ZRA_LOG_FILE_PATH"

# fallback
unset ZRA_LOG_FILE_PATH
started=$(date +%s%N)
app_start fallback 400 400 "-agentpath:$lib"
log=$(wait_for_log /tmp 60)
waited_ms=$((($(date +%s%N) - started) / 1000000))
echo "fallback: $log after $waited_ms ms"
[ "$waited_ms" -ge 5000 ] || fail "fallback: the log left its queue before the JVM was ready 5 s"
wait_for_line "$log" "$NOT_BOUND"
e2e_expect_line "$log" "Agent has been injected successfuly"
app_stop
# The 400 aggregator classes each leave a line while no folder is known: the
# waiting queue passes 300, and stderr gets one throttle notice, not one per
# lost line. The OutOfMemoryErrors that follow are events the agent logs at
# most once per two minutes: at most one line (none when the queue was still
# full), and no further notice.
written=$(grep -c "] ResourceExhausted event arrived" "$log" || true)
[ "$written" -le 1 ] || fail "fallback: $written lines for 400 OutOfMemoryErrors, want at most 1"
enabled=$(grep -c "] API profiling integration enabled" "$log" || true)
[ "$enabled" -lt 400 ] || fail "fallback: the classes did not fill the waiting queue (all $enabled lines written)"
notices=$(grep -cxF -- "$THROTTLED" "$APP_ERR" || true)
[ "$notices" -eq 1 ] || fail "fallback: $notices throttle notices, want 1 ($((400 - enabled)) lines lost)"
echo "fallback: logged in /tmp, $enabled of 400 class lines, $written line for 400 OutOfMemoryErrors, one throttle notice"
logs_of_app /tmp | xargs -r rm -f

# exit
app_start exit 0 0 "-agentpath:$lib"
# The binding's first failure is logged before its retry thread starts.
end=$((SECONDS + 60))
until grep -qx ZRA_BindRetry /proc/"$APP_PID"/task/*/comm 2>/dev/null; do
  [ "$SECONDS" -lt "$end" ] || fail "exit: the binding was not tried"
  sleep 0.05
done
early=$(logs_of_app /tmp)
app_stop
log=$(logs_of_app /tmp _0.log | head -n 1)
[ -n "$log" ] || fail "exit: no log file of process $APP_PID in /tmp"
e2e_expect_line "$log" "$NOT_BOUND"
e2e_expect_line "$log" "Agent has been injected successfuly"
if [ -n "$early" ]; then
  # A machine so slow that the JVM outlived the deadline: the lines are there,
  # but not by the exit.
  echo "exit: the log was in /tmp before the exit; the exit itself was not put to the test"
else
  echo "exit: the lines that waited went to $log at the exit"
fi
logs_of_app /tmp | xargs -r rm -f

# attach
export ZRA_LOG_FILE_PATH="$E2E_ROOT/attach/logs"
app_start attach 0 0
out=$("$ZRA_JCMD" "$APP_PID" JVMTI.agent_load "$lib" 2>&1) || true
echo "$out" >&2
grep -q "return code: -1" <<<"$out" || fail "attach: the attach did not fail"
log=$(wait_for_log "$ZRA_LOG_FILE_PATH" 30)
wait_for_line "$log" \
  "Failed to init agent, exiting: class com/quillmet/apm/bootstrap/profiler/ProfilerService not found"
app_stop
echo "attach: the failure names the missing class"
