#!/usr/bin/env bash
# Named on the command line, the agent starts in the JVMTI OnLoad phase,
# where the loading thread has no JNI environment: the stream cannot bind the
# host agent's classes, Agent_OnLoad logs its fatal line and fails, and the
# JVM does not start: it exits at once. The fatal line survives that exit:
# in the log file when a log folder is known (an application name gives one),
# on the console as well when none is.
source "$(dirname "$0")/lib/attach.sh"

lib=$(attach_install "$E2E_ROOT/install/lib/native")
for case in no-folder folder; do
  options=""
  if [ "$case" = folder ]; then options="=appName=shop"; fi
  logs="$E2E_ROOT/$case/logs"
  out="$E2E_ROOT/$case/java.out"
  mkdir -p "$logs"
  rc=0
  ZRA_LOG_FILE_PATH="$logs" "$ZRA_JAVA" -Xcheck:jni "-agentpath:$lib$options" -cp "$ZRA_TEST_CLASSES" \
    zra.fixtures.Hello >"$out" 2>&1 & pid=$!
  wait "$pid" || rc=$?
  cat "$out" >&2
  [ "$rc" -ne 0 ] || fail "$case: the JVM started"
  ! grep -q "hello from" "$out" || fail "$case: the application ran"
  e2e_expect_line "$out" "ZRA agent injected to PID $pid"
  grep -qx "agent library failed to init: $lib" "$out" || fail "$case: the JVM did not report the failed start"
  if [ "$case" = no-folder ]; then
    e2e_expect_line "$out" "Failed to init agent, exiting"
    grep -qF "[FATAL]: " "$out" || fail "no FATAL line on the console"
    [ -z "$(ls -A "$logs")" ] || fail "a log file without a log folder: $(ls "$logs")"
  else
    log=$(e2e_log_file "$logs" "$pid")
    e2e_expect_line "$log" "Failed to init agent, exiting"
    ! grep -qF "Failed to init agent, exiting" "$out" || fail "the console repeats a line that went to the log file"
  fi
  echo "$case: Agent_OnLoad failed as expected (rc $rc)"
done
