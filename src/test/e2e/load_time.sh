#!/usr/bin/env bash
# Named on the command line, the agent starts in the JVMTI OnLoad phase, where
# the loading thread has no JNI environment: the stream starts its tasks and
# the reporter binds the host agent's classes on its own thread once the
# VM-init callback has opened the JVM-ready gate. Two cases:
# - boot: the host classes are on the boot class path from the start;
# - late: a host -javaagent named after -agentpath makes them visible only once
#   the reporter has failed and retries (its premain waits for the retry
#   thread): the first failure is logged once, the retries are quiet, and the
#   binding follows.
# Both applications see the natives registered and collect once, and both JVMs
# exit 0; the boot case runs with G1 and with Serial.
source "$(dirname "$0")/lib/attach.sh"

lib=$(attach_install "$E2E_ROOT/install/lib/native")
JAR="$(dirname "$ZRA_JAVA")/jar"
jars="$E2E_ROOT/jars"
mkdir -p "$jars"
"$JAR" cf "$jars/host.jar" -C "$ZRA_TEST_CLASSES" com/quillmet
printf 'Premain-Class: zra.fixtures.LateHost\n' >"$jars/manifest"
"$JAR" cfm "$jars/app.jar" "$jars/manifest" -C "$ZRA_TEST_CLASSES" zra/fixtures/AwaitBinding.class \
  -C "$ZRA_TEST_CLASSES" zra/fixtures/LateHost.class

# count <file> <text>: lines of the file containing the text.
count() { grep -cF -- "$2" "$1" || true; }

for case in boot-G1 boot-Serial late; do
  logs="$E2E_ROOT/$case/logs"
  out="$E2E_ROOT/$case/java.out"
  mkdir -p "$logs"
  if [ "$case" != late ]; then
    args=("-XX:+Use${case#boot-}GC" "-Xbootclasspath/a:$jars/host.jar" "-agentpath:$lib")
  else
    args=("-agentpath:$lib" "-javaagent:$jars/app.jar=$jars/host.jar")
  fi
  rc=0
  ZRA_LOG_FILE_PATH="$logs" "$ZRA_JAVA" -Xcheck:jni "${args[@]}" -cp "$jars/app.jar" \
    zra.fixtures.AwaitBinding >"$out" 2>&1 & pid=$!
  wait "$pid" || rc=$?
  cat "$out" >&2
  [ "$rc" -eq 0 ] || fail "$case: java exited with $rc"
  grep -qF "natives bound" "$out" || fail "$case: the application did not see the host classes bound"
  e2e_expect_line "$out" "ZRA agent injected to PID $pid"
  e2e_expect_line "$out" "---- JVM is READY ----"
  [ "$(count "$out" "---- JVM is READY ----")" -eq 1 ] || fail "$case: the gate opened more than once"
  e2e_expect "$out" "---- JVM is going DOWN ---- "
  log=$(e2e_log_file "$logs" "$pid")
  cat "$log" >&2
  e2e_expect_line "$log" "Agent has been injected successfuly"
  e2e_expect_line "$log" "APMBridge is ready"
  e2e_expect_line "$log" "APMNativeBridge is ready"
  ! grep -qF "[FATAL]" "$log" || fail "$case: a FATAL line"
  failures=$(count "$log" "Host agent classes not bound yet, trying again every second")
  binds=$(count "$log" "ZRA_APM_Stream::initBridge")
  if [ "$case" != late ]; then
    [ "$failures" -eq 0 ] || fail "$case: a failed binding with the classes in place"
    e2e_expect_line "$log" "Host agent classes bound at attempt 1"
  else
    [ "$failures" -eq 1 ] || fail "late: $failures failure lines, want 1"
    attempt=$(sed -n 's/.*Host agent classes bound at attempt \([0-9]*\)$/\1/p' "$log")
    [ -n "$attempt" ] && [ "$attempt" -ge 2 ] || fail "late: not bound by a retry (attempt [$attempt])"
    # Only the first attempt logs its way in; the retries are quiet.
    [ "$binds" -eq 1 ] || fail "late: $binds attempts logged, want 1"
  fi
  echo "$case: started, bound and exited 0"
done
