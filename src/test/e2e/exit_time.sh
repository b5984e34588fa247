#!/usr/bin/env bash
# Named on the command line, the agent adds little to the JVM's exit: at
# Agent_OnUnload every thread of the agent attached to the JVM leaves it (the
# collectors and the stream's two tasks stop), and HotSpot's exit then does
# not wait for attached threads in native code (30 rounds of 10 ms). The
# fastest of three exits with the agent is compared with the fastest of three
# without.
# timing: the exits are timed to within tens of milliseconds
source "$(dirname "$0")/lib/attach.sh"

lib=$(attach_install "$E2E_ROOT/install/lib/native")
JAR="$(dirname "$ZRA_JAVA")/jar"
"$JAR" cf "$E2E_ROOT/host.jar" -C "$ZRA_TEST_CLASSES" com/quillmet
# HotSpot's wait for attached threads alone lasts over 300 ms.
ADDED_BOUND_MS=250

# exit_ms <java options...>: milliseconds from the shutdown hook to the end of
# the process.
exit_ms() {
  local hook="$E2E_ROOT/hook" end
  rm -f "$hook"
  # -Xcheck:jni's report of the crash-signal handlers goes to the test's log.
  ZRA_LOG_FILE_PATH="$E2E_ROOT/logs" "$ZRA_JAVA" -Xcheck:jni "-Xbootclasspath/a:$E2E_ROOT/host.jar" "$@" \
    -cp "$ZRA_TEST_CLASSES" zra.fixtures.ExitClock "$hook" >&2 || fail "java exited with $?"
  end=$(date +%s%3N)
  [ -s "$hook" ] || fail "no shutdown hook ran"
  echo $((end - $(cat "$hook")))
}

with=()
without=()
for round in 1 2 3; do
  took=$(exit_ms "-agentpath:$lib")
  with+=("$took")
  took=$(exit_ms)
  without+=("$took")
done
fastest() { printf '%s\n' "$@" | sort -n | head -1; }
echo "exit after the shutdown hook: with the agent ${with[*]} ms, without ${without[*]} ms"
added=$(($(fastest "${with[@]}") - $(fastest "${without[@]}")))
[ "$added" -lt "$ADDED_BOUND_MS" ] || fail "the agent adds $added ms to the exit"
