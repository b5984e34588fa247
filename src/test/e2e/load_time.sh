#!/usr/bin/env bash
# Named on the command line, the agent starts in the JVMTI OnLoad phase,
# where the loading thread has no JNI environment: the stream cannot bind the
# host agent's classes, Agent_OnLoad logs its fatal line and fails, and the
# JVM does not start. The JVM exits at once, and the file logger drops what
# still waits at exit: only the console line and the JVM's report show.
source "$(dirname "$0")/lib/attach.sh"

lib=$(attach_install "$E2E_ROOT/install/lib/native")
mkdir -p "$E2E_ROOT/logs"
rc=0
ZRA_LOG_FILE_PATH="$E2E_ROOT/logs" "$ZRA_JAVA" -Xcheck:jni "-agentpath:$lib" -cp "$ZRA_TEST_CLASSES" zra.fixtures.Hello \
  >"$E2E_ROOT/java.out" 2>&1 & pid=$!
wait "$pid" || rc=$?
cat "$E2E_ROOT/java.out" >&2
[ "$rc" -ne 0 ] || fail "the JVM started"
! grep -q "hello from" "$E2E_ROOT/java.out" || fail "the application ran"
e2e_expect_line "$E2E_ROOT/java.out" "ZRA agent injected to PID $pid"
grep -qx "agent library failed to init: $lib" "$E2E_ROOT/java.out" || fail "the JVM did not report the failed start"
echo "Agent_OnLoad failed as expected (rc $rc)"
