#!/usr/bin/env bash
# Another copy of the agent library (a file of another name, or of the same
# name in another folder) loaded into a JVM that runs the agent already: the
# copy's entry point refuses with one FATAL console line naming the first
# copy and starts nothing (no thread, log file or binding of the host
# agent's classes); the JVM goes on, and the first agent still answers a
# session's start and stop. Until the message classes stopped registering
# their schema files, the copy's load aborted the JVM.
source "$(dirname "$0")/lib/session.sh"

JAR="$(dirname "$ZRA_JAVA")/jar"
"$JAR" cf "$E2E_ROOT/host.jar" -C "$ZRA_TEST_CLASSES" com/quillmet

# Threads of the first agent that run once it has started, by variant.
ATTACHED_THREADS="ZRA_ASP_Adapter ZRA_APMStreamRe ZRA_ProfileOper ZRA_DeferTask"
LOAD_TIME_THREADS="ZRA_FastTelemet ZRA_SlowTelemet ZRA_APMStreamRe ZRA_ProfileOper ZRA_DeferTask"

# name, how the first copy is loaded (at JVM start or with jcmd), where the
# second copy is, and how it is loaded (jcmd, or System.load: JNI_OnLoad).
cases=(
  "renamed jcmd renamed jcmd"
  "other-folder jcmd folder jcmd"
  "system-load jcmd renamed load"
  "at-start start renamed jcmd"
)

for row in "${cases[@]}"; do
  read -r name first where second <<<"$row"
  lib=$(attach_install "$E2E_ROOT/$name/install/lib/native")
  if [ "$where" = renamed ]; then
    copy="$(dirname "$lib")/renamed-agent.so"
    cp "$lib" "$copy"
  else
    copy=$(attach_install "$E2E_ROOT/$name/other/lib/native")
  fi

  if [ "$first" = start ]; then
    TARGET_JAVA_OPTIONS=("-Xbootclasspath/a:$E2E_ROOT/host.jar" "-agentpath:$lib")
    threads=$LOAD_TIME_THREADS
  else
    TARGET_JAVA_OPTIONS=()
    threads=$ATTACHED_THREADS
  fi
  target_start "$name"
  if [ "$first" = jcmd ]; then
    attach jcmd "$lib" || fail "$name: the first attach failed"
  else
    # At load time the reporter binds the host agent's classes once the JVM is ready.
    end=$((SECONDS + 60))
    until grep -qx "bridge bound" <<<"$(target_ask bridge)"; do
      [ "$SECONDS" -lt "$end" ] || fail "$name: the natives were never registered"
      sleep 0.1
    done
  fi
  log=$(target_log)
  wait_for_line "$log" "APMBridge is ready"
  for thread in $threads; do
    end=$((SECONDS + 60))
    until target_threads | grep -qx "$thread"; do
      [ "$SECONDS" -lt "$end" ] || fail "$name: no thread $thread: $(target_threads)"
      sleep 0.05
    done
  done
  before=$(target_threads | grep '^ZRA')
  calls=$(target_ask calls)

  if [ "$second" = jcmd ]; then
    out=$("$ZRA_JCMD" "$TARGET_PID" JVMTI.agent_load "$copy" 2>&1) || true
    echo "$out" >&2
    grep -qx "return code: -1" <<<"$out" || fail "$name: the copy's attach did not fail: $out"
  else
    out=$(target_ask load "$copy")
    echo "$out" >&2
    grep -q "^load failed java.lang.UnsatisfiedLinkError" <<<"$out" || fail "$name: the copy's load did not fail: $out"
  fi
  [ "$(target_ask ping)" = "pong" ] || fail "$name: the application does not answer"

  # Written before the entry point returned.
  refusal="Another copy of the agent is already loaded from $lib, not starting this one"
  expect_count "$TARGET_OUT" "$refusal" 1
  grep -F -- "] $refusal" "$TARGET_OUT" | grep -qF "[FATAL]: " || fail "$name: the refusal is not a FATAL line"
  [ "$(target_threads | grep '^ZRA')" = "$before" ] || fail "$name: threads changed:
$before
--
$(target_threads | grep '^ZRA')"
  [ "$(target_ask calls)" = "$calls" ] || fail "$name: the host agent's classes were bound again: $(target_ask calls)"
  [ "$(target_ask bridge)" = "bridge bound" ] || fail "$name: the bridge is no longer bound"
  files=$(ls "$TARGET_LOGS")
  [ "$files" = "$(basename "$log")" ] || fail "$name: log files besides the first agent's: $files"

  # The first agent still runs a session.
  grep -qx sent <<<"$(target_ask send "$(start_request S1)")" || fail "$name: start not handed over"
  wait_for_call "sendControlResponse:ProfilingSessionStarted" 60
  answer=$(target_ask bytes "sendControlResponse:ProfilingSessionStarted" | sed -n 's/^bytes //p' | head -1)
  decoded=$(decode_answer "$answer")
  grep -q "profiling_session_started" <<<"$decoded" || fail "$name: not a start answer: $decoded"
  grep -qx sent <<<"$(target_ask send "$(stop_request S1)")" || fail "$name: stop not handed over"
  wait_for_call "sendControlResponse:ProfilingSessionStopped" 60
  expect_count "$log" "ZRA agent attached to PID $TARGET_PID opt " "$([ "$first" = jcmd ] && echo 1 || echo 0)"
  ! grep -qF "[FATAL]" "$log" || fail "$name: fatal lines in $log"
  target_stop
  echo "$name: the copy was refused, the first agent ran on"
done
