#!/usr/bin/env bash
# async-profiler missing, not a library, lacking one of its entry points, or
# another library in its place (the zlib the agent links): the attach fails
# with its fatal line and the JVM goes on running (the stream's threads, left
# running, keep their code: the library is never unmapped). A failed load
# names the path it tried and the loader's reason; a library without the
# entry points names its path and the ones it lacks, and is closed again. Once
# the stand-in is put in place a new attach succeeds, and finds the stream as
# the first attach left it: the natives registered once, each thread once.
# Rows with "session": the host agent's start request after the failed attach
# is answered ProfilingSessionStopped, and after the new attach a start
# request is answered ProfilingSessionStarted.
source "$(dirname "$0")/lib/session.sh"

ZLIB=$(ldd "$ZRA_AGENT_LIB" | awk '$1 == "libz.so.1" { print $3 }')
[ -f "$ZLIB" ] || fail "no zlib among the agent's libraries: $(ldd "$ZRA_AGENT_LIB")"

cases=(
  "jcmd missing"
  "jcmd text"
  "jcmd nostop"
  "jcmd zlib session"
  "load missing"
  "load text"
  "load nostop"
  "load zlib session"
)
for row in "${cases[@]}"; do
  read -r mode kind session <<<"$row"
  name="$mode-$kind"
  folder="$E2E_ROOT/$name/install/lib/native"
  asp="$folder/async-profiler/lib/libasyncProfiler.so"
  case $kind in
  missing)
    lib=$(attach_install "$folder" none)
    why="Failed to load asyncProfiler.so $asp : $asp: cannot open shared object file: No such file or directory"
    ;;
  text)
    lib=$(attach_install "$folder" none)
    mkdir -p "$(dirname "$asp")"
    echo "not a library" >"$asp"
    why="Failed to load asyncProfiler.so $asp : $asp: file too short"
    ;;
  nostop)
    lib=$(attach_install "$folder" "$ZRA_ASPROF_NOSTOP_STANDIN")
    why="failed to init ASP_Adapter: $asp lacks Java_one_profiler_AsyncProfiler_stop0"
    ;;
  zlib)
    lib=$(attach_install "$folder" "$ZLIB")
    why="failed to init ASP_Adapter: $asp lacks Java_one_profiler_AsyncProfiler_execute0, Java_one_profiler_AsyncProfiler_stop0"
    ;;
  esac
  target_start "$name"
  if attach "$mode" "$lib"; then fail "$name: the attach succeeded"; fi
  log=$(target_log)
  wait_for_line "$log" "Failed to init agent, exiting"
  e2e_expect_line "$log" "$why"
  ! grep -qF "Cannot allocate memory" "$log" || fail "$name: an errno text stands for the loader's reason"
  expect_count "$log" "Agent has been injected successfuly" 0
  if [ "$mode" = load ]; then
    target_ask calls >/dev/null
    grep -q "load failed java.lang.UnsatisfiedLinkError" "$TARGET_OUT" || fail "$name: no UnsatisfiedLinkError"
  fi
  # The JVM unloaded the library; the threads it left must still run.
  sleep 1
  [ "$(target_ask ping)" = "pong" ] || fail "$name: the application does not answer"
  target_threads | grep -q '^ZRA' || fail "$name: the stream's threads are gone"

  if [ -n "$session" ]; then
    grep -qx sent <<<"$(target_ask send "$(start_request S1)")" || fail "$name: start not handed over"
    wait_for_call "sendControlResponse:ProfilingSessionStopped" 60
    stopped=$(decode_answer "$(target_ask bytes "sendControlResponse:ProfilingSessionStopped" | sed -n 's/^bytes //p')")
    grep -q 'session_id: "S1"' <<<"$stopped" || fail "$name: not S1's answer: $stopped"
    grep -q 'profiling_session_stopped' <<<"$stopped" || fail "$name: not a stopped answer: $stopped"
    wait_for_line "$log" "failed to start profiling. Async-Profiler is not loaded"
    wait_for_line "$log" "Profiling session not started, answering ProfilingSessionStopped"
  fi

  attach_install_asprof "$folder" "$ZRA_ASPROF_STANDIN"
  attach "$mode" "$lib" || fail "$name: the attach with async-profiler in place failed"
  wait_for_line "$log" "Agent has been injected successfuly"
  [ "$(target_ask bridge)" = "bridge bound" ] || fail "$name: the bridge is not bound"
  expect_count "$log" "APMNativeBridge is ready" 1
  end=$((SECONDS + 60))
  until target_threads | grep -qx "ZRA_ASP_Adapter"; do
    [ "$SECONDS" -lt "$end" ] || fail "$name: no adapter thread: $(target_threads)"
    sleep 0.05
  done
  twice=$(target_threads | grep '^ZRA' | uniq -d)
  [ -z "$twice" ] || fail "$name: threads started twice: $twice"

  if [ -n "$session" ]; then
    grep -qx sent <<<"$(target_ask send "$(start_request S2)")" || fail "$name: second start not handed over"
    wait_for_call "sendControlResponse:ProfilingSessionStarted" 60
    wait_for_call "setSessionInfo:S2" 60
    [ "$(target_ask calls | grep -c '^call sendControlResponse')" -eq 2 ] ||
      fail "$name: not one answer per start: $(target_ask calls)"
  fi
  target_stop
  echo "$name: refused, then attached"
done
