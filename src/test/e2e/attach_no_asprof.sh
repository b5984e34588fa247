#!/usr/bin/env bash
# async-profiler missing, or lacking one of its entry points: the attach fails
# with its fatal line and the JVM goes on running (the stream's threads, left
# running, keep their code: the library is never unmapped). Once the missing
# library is in place a new attach succeeds. (A library without the entry
# points stays loaded in the process: a new attach finds it again.)
source "$(dirname "$0")/lib/attach.sh"

for mode in jcmd load; do
  for standin in none "$ZRA_ASPROF_NOSTOP_STANDIN"; do
    if [ "$standin" = none ]; then name="$mode-missing"; why="Failed to load asyncProfiler.so"; else
      name="$mode-nostop"; why="failed to init ASP_Adapter"; fi
    folder="$E2E_ROOT/$name/install/lib/native"
    lib=$(attach_install "$folder" "$standin")
    target_start "$name"
    if attach "$mode" "$lib"; then fail "$name: the attach succeeded"; fi
    log=$(target_log)
    wait_for_line "$log" "Failed to init agent, exiting"
    grep -qF "$why" "$log" || fail "$name: no [$why] in $log"
    expect_count "$log" "Agent has been injected successfuly" 0
    if [ "$mode" = load ]; then
      target_ask calls >/dev/null
      grep -q "load failed java.lang.UnsatisfiedLinkError" "$TARGET_OUT" || fail "$name: no UnsatisfiedLinkError"
    fi
    # The JVM unloaded the library; the threads it left must still run.
    sleep 1
    [ "$(target_ask ping)" = "pong" ] || fail "$name: the application does not answer"
    target_threads | grep -q '^ZRA' || fail "$name: the stream's threads are gone"

    if [ "$standin" = none ]; then
      attach_install_asprof "$folder" "$ZRA_ASPROF_STANDIN"
      attach "$mode" "$lib" || fail "$name: the attach with async-profiler in place failed"
      wait_for_line "$log" "Agent has been injected successfuly"
      [ "$(target_ask bridge)" = "bridge bound" ] || fail "$name: the bridge is not bound"
      echo "$name: refused, then attached"
    else
      echo "$name: refused"
    fi
    target_stop
  done
done
