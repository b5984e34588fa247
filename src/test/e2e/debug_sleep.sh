#!/usr/bin/env bash
# ZRA_DEBUG_SLEEP_SEC: the entry point logs its ERROR line on the console and
# pauses that many seconds; a value that is no number, or below 1, does not
# pause. The pause is seen as it happens: the application's threads are
# watched during the attach for one asleep in a sleep of whole seconds, and
# the seconds it asked for are read from its memory. A loaded machine
# stretches an attach to tens of seconds, but not a sleep's request; the
# watch runs at a raised priority, so that it looks often enough to see a
# pause of a few seconds however busy the machine is.
source "$(dirname "$0")/lib/attach.sh"

# pause_watch <pid> <file>: until the file <file>.stop exists or the process
# ends, writes a line "<thread name> <seconds asked>" into <file> for each
# thread of the process found in nanosleep or a relative clock_nanosleep of a
# second or more: glibc's sleep() is such a call, while the JVM's own threads
# wait on futexes. Prints "watching" once it has looked over the threads.
pause_watch() {
  local pid=$1 out=$2 task call at secs comm first=1
  local -A seen=()
  : >"$out"
  until [ -e "$out.stop" ] || ! kill -0 "$pid" 2>/dev/null; do
    for task in /proc/"$pid"/task/*; do
      read -r -a call 2>/dev/null <"$task/syscall" || continue
      # x86-64: 35 nanosleep(req, rem), 230 clock_nanosleep(clock, flags, req, rem).
      case ${call[0]} in
        35) at=${call[1]} ;;
        230) [ "$((call[2]))" -eq 0 ] || continue; at=${call[3]} ;;
        *) continue ;;
      esac
      [ -z "${seen[$task]:-}" ] || continue
      # struct timespec { tv_sec; tv_nsec; }: the seconds come first.
      secs=$(dd if=/proc/"$pid"/mem bs=8 count=1 iflag=skip_bytes skip="$((at))" 2>/dev/null | od -An -td8 | tr -d ' ') || secs=
      [ "${secs:-0}" -ge 1 ] || continue
      seen[$task]=1
      read -r comm 2>/dev/null <"$task/comm" || comm=?
      echo "$comm $secs" >>"$out"
    done
    [ -z "$first" ] || echo watching
    first=
    sleep 0.02
  done
}

# The row that pauses: long enough that a watch at its priority sees it.
PAUSE_SEC=5
for mode in jcmd load; do
  # The thread that runs the entry point.
  if [ "$mode" = jcmd ]; then entry="Attach Listener"; else entry=java; fi
  for value in "$PAUSE_SEC" -3 abc; do
    name="$mode-sleep$value"
    lib=$(attach_install "$E2E_ROOT/$name/install/lib/native")
    target_start "$name" ZRA_DEBUG_SLEEP_SEC="$value"
    pauses="$E2E_ROOT/$name/pauses"
    pause_watch "$TARGET_PID" "$pauses" >"$pauses.started" &
    watcher=$!
    renice -n -10 -p "$watcher" >/dev/null 2>&1 || true
    wait_for_text "$pauses.started" watching 60
    begin=$(date +%s%N)
    attach "$mode" "$lib" &
    attacher=$!
    # A pause where none belongs may never end (a negative value taken as
    # unsigned): it fails as soon as it is seen.
    while kill -0 "$attacher" 2>/dev/null; do
      if [ "$value" != "$PAUSE_SEC" ] && [ -s "$pauses" ]; then
        kill -9 "$TARGET_PID"
        fail "$name: paused: $(cat "$pauses")"
      fi
      sleep 0.1
    done
    wait "$attacher" || fail "$name: the attach failed"
    took=$((($(date +%s%N) - begin) / 1000000))
    touch "$pauses.stop"
    wait "$watcher" || fail "$name: the watch over the threads ended early"
    e2e_expect_line "$TARGET_OUT" "DEBUG enabled !! Going to wait for $value sec"
    if [ "$value" = "$PAUSE_SEC" ]; then
      [ "$(cat "$pauses")" = "$entry $PAUSE_SEC" ] ||
        fail "$name: not one pause of $PAUSE_SEC s on [$entry]: [$(cat "$pauses")]"
      # The lower bound holds however loaded the machine is.
      [ "$took" -ge $((PAUSE_SEC * 1000)) ] || fail "$name: the attach returned within the pause ($took ms)"
    else
      [ ! -s "$pauses" ] || fail "$name: paused: $(cat "$pauses")"
    fi
    wait_for_line "$(target_log)" "Agent has been injected successfuly"
    target_stop
    echo "$name: $took ms"
  done
done
