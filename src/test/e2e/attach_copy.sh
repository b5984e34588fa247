#!/usr/bin/env bash
# Another copy of the agent library (a file of another name, or of the same
# name in another folder) loaded into a JVM that has the agent already: the
# copy's entry point refuses with one FATAL console line naming the first
# copy and starts nothing (no thread, log file or binding of the host
# agent's classes); the JVM goes on, and a first agent that started still
# answers a session's start and stop. Until the message classes stopped
# registering their schema files, loading the copy aborted the JVM.
# A refused copy stays mapped (-z nodelete) but leaves the first library
# free: attached again it answers as before ("Agent already injected"), or,
# when its first attach failed for want of async-profiler, starts once that
# is in place. Named twice on the command line, the copy refuses and the JVM
# starts with the first agent.
source "$(dirname "$0")/lib/session.sh"

JAR="$(dirname "$ZRA_JAVA")/jar"
"$JAR" cf "$E2E_ROOT/host.jar" -C "$ZRA_TEST_CLASSES" com/quillmet

# name, how the first copy is loaded (jcmd; load: System.load; at JVM start;
# jcmd failing for want of async-profiler, which leaves the library loaded),
# where the second copy is, how it is loaded, in turn (jcmd; System.load:
# JNI_OnLoad; agentpath: named after the first on the command line), and what
# follows (again: the first library attached once more through jcmd,
# async-profiler put in place first when its attach failed).
cases=(
  "renamed jcmd renamed jcmd,load again"
  "load-first load renamed jcmd again"
  "other-folder jcmd folder jcmd -"
  "at-start start renamed jcmd again"
  "failed-first failing renamed jcmd again"
  "both-at-start start renamed agentpath -"
)

for row in "${cases[@]}"; do
  read -r name first where seconds after <<<"$row"
  folder="$E2E_ROOT/$name/install/lib/native"
  standin=$ZRA_ASPROF_STANDIN
  [ "$first" != failing ] || standin=none
  lib=$(attach_install "$folder" "$standin")
  if [ "$where" = renamed ]; then
    copy="$folder/renamed-agent.so"
    cp "$lib" "$copy"
  else
    copy=$(attach_install "$E2E_ROOT/$name/other/lib/native")
  fi

  TARGET_JAVA_OPTIONS=()
  [ "$first" != start ] || TARGET_JAVA_OPTIONS=("-Xbootclasspath/a:$E2E_ROOT/host.jar" "-agentpath:$lib")
  [ "$seconds" != agentpath ] || TARGET_JAVA_OPTIONS+=("-agentpath:$copy")
  target_start "$name"
  case $first in
  jcmd | load)
    attach "$first" "$lib" || fail "$name: the first attach failed"
    wait_for_threads 60 ZRA_ASP_Adapter ZRA_APMStreamRe ZRA_ProfileOper ZRA_DeferTask
    ;;
  start)
    wait_for_bridge 60
    wait_for_threads 60 ZRA_FastTelemet ZRA_SlowTelemet ZRA_APMStreamRe ZRA_ProfileOper ZRA_DeferTask
    ;;
  failing)
    if attach jcmd "$lib"; then fail "$name: the first attach succeeded"; fi
    # The stream's threads run on.
    wait_for_threads 60 ZRA_APMStreamRe ZRA_ProfileOper ZRA_DeferTask
    ;;
  esac
  log=$(target_log)
  wait_for_line "$log" "APMBridge is ready"
  threads=$(target_threads | grep '^ZRA')
  calls=$(target_ask calls)

  IFS=, read -r -a modes <<<"$seconds"
  for mode in "${modes[@]}"; do
    if [ "$mode" = agentpath ]; then
      # Refused before the JVM started.
      continue
    elif [ "$mode" = jcmd ]; then
      out=$("$ZRA_JCMD" "$TARGET_PID" JVMTI.agent_load "$copy" 2>&1) || true
      echo "$out" >&2
      grep -qx "return code: -1" <<<"$out" || fail "$name: the copy's attach did not fail: $out"
    else
      out=$(target_ask load "$copy")
      echo "$out" >&2
      grep -q "^load failed java.lang.UnsatisfiedLinkError" <<<"$out" || fail "$name: the copy's load did not fail: $out"
    fi
  done
  [ "$(target_ask ping)" = "pong" ] || fail "$name: the application does not answer"

  # Written before the entry point returned.
  refusal="Another copy of the agent is already loaded from $lib, not starting this one"
  expect_count "$TARGET_OUT" "$refusal" "${#modes[@]}"
  [ "$(grep -F -- "] $refusal" "$TARGET_OUT" | grep -cF "[FATAL]: ")" -eq "${#modes[@]}" ] ||
    fail "$name: the refusal is not a FATAL line"
  [ "$(target_threads | grep '^ZRA')" = "$threads" ] || fail "$name: threads changed:
$threads
--
$(target_threads | grep '^ZRA')"
  [ "$(target_ask calls)" = "$calls" ] || fail "$name: the host agent's classes were bound again: $(target_ask calls)"
  [ "$(target_ask bridge)" = "bridge bound" ] || fail "$name: the bridge is no longer bound"
  files=$(ls "$TARGET_LOGS")
  [ "$files" = "$(basename "$log")" ] || fail "$name: log files besides the first agent's: $files"
  attached=0
  [ "$first" = start ] || attached=1
  expect_count "$log" "ZRA agent attached to PID $TARGET_PID opt " "$attached"
  injected=0
  [ "$first" != start ] || injected=1
  expect_count "$TARGET_OUT" "ZRA agent injected to PID $TARGET_PID" "$injected"

  if [ "$after" = again ]; then
    [ "$first" != failing ] || attach_install_asprof "$folder" "$ZRA_ASPROF_STANDIN"
    attach jcmd "$lib" || fail "$name: the first library's attach after the copy failed"
    if [ "$first" = failing ]; then
      wait_for_line "$log" "Agent has been injected successfuly"
      wait_for_threads 60 ZRA_ASP_Adapter
    else
      wait_for_line "$log" "Agent already injected"
      expect_count "$log" "Agent already injected" 1
      [ "$(target_threads | grep '^ZRA')" = "$threads" ] || fail "$name: threads changed on the attach again"
    fi
    expect_count "$TARGET_OUT" "$refusal" "${#modes[@]}"
  fi

  if [ "$first" != failing ] || [ "$after" = again ]; then
    # The first agent runs a session.
    grep -qx sent <<<"$(target_ask send "$(start_request S1)")" || fail "$name: start not handed over"
    wait_for_call "sendControlResponse:ProfilingSessionStarted" 60
    answer=$(target_ask bytes "sendControlResponse:ProfilingSessionStarted" | sed -n 's/^bytes //p' | head -1)
    decoded=$(decode_answer "$answer")
    grep -q "profiling_session_started" <<<"$decoded" || fail "$name: not a start answer: $decoded"
    grep -qx sent <<<"$(target_ask send "$(stop_request S1)")" || fail "$name: stop not handed over"
    wait_for_call "sendControlResponse:ProfilingSessionStopped" 60
    [ "$first" = failing ] || ! grep -qF "[FATAL]" "$log" || fail "$name: fatal lines in $log"
  fi
  target_stop
  # Nor at the JVM's exit.
  expect_count "$TARGET_OUT" "$refusal" "${#modes[@]}"
  files=$(ls "$TARGET_LOGS")
  [ "$files" = "$(basename "$log")" ] || fail "$name: log files besides the first agent's after the exit: $files"
  echo "$name: the copy was refused, the JVM ran on"
done
