#!/usr/bin/env bash
# async-profiler missing, not a library, or lacking one of its entry points:
# the attach fails with its fatal line and the JVM goes on running (the
# stream's threads, left running, keep their code: the library is never
# unmapped). A failed load names the path it tried and the loader's reason.
# Once a loadable library is in place a new attach succeeds. (A library
# without the entry points stays loaded in the process: a new attach finds it
# again.)
source "$(dirname "$0")/lib/attach.sh"

cases=(
  "jcmd missing"
  "jcmd text"
  "jcmd nostop"
  "load missing"
  "load text"
  "load nostop"
)
for row in "${cases[@]}"; do
  read -r mode kind <<<"$row"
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
    why="failed to init ASP_Adapter"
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

  if [ "$kind" != nostop ]; then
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
