#!/usr/bin/env bash
# A JVM whose agent holds the crash signals still crashes as a JVM does. An
# illegal instruction in native code is written by the agent (alert line and
# frames), then handed to HotSpot, which writes its hs_err file and aborts;
# the abort is written too and then takes its default course. A write to
# address 0 goes to HotSpot directly and ends the same way.
source "$(dirname "$0")/lib/common.sh"

agent=$(e2e_install "$E2E_ROOT/install/lib/native")
printf 'log.path=%s\nappName=shop\ninstanceName=eu1\n' "$E2E_ROOT/logs" >"$E2E_ROOT/install/apm.config"
# The crashes dump no core (core_pattern may name the working folder).
ulimit -c 0

# Lines of backtrace_symbols_fd right after the first line that is exactly $2.
frames_after() {
  awk -v alert="$2" 'found && /\[0x[0-9a-f]+\]$/ { n++; next } found { exit } $0 == alert { found = 1 }
    END { print n + 0 }' "$1"
}

for case in "ill SIGILL" "null SIGSEGV"; do
  set -- $case
  kind=$1 signal=$2
  run="$E2E_ROOT/run-$kind"
  mkdir -p "$run"
  rc=0
  (cd "$run" && exec "$ZRA_JAVA" -Xcheck:jni -cp "$ZRA_TEST_CLASSES" "-agentpath:$agent=test.case=traps" \
    zra.fixtures.Crash "$kind") >"$run/java.out" 2>&1 &
  pid=$!
  # A signal that is never passed on would trap again and again.
  (for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || exit 0; sleep 0.1; done; kill -KILL "$pid") >/dev/null 2>&1 &
  wait "$pid" || rc=$?
  [ "$rc" -eq 134 ] || fail "$kind: java exited with $rc, not by SIGABRT: $(cat "$run/java.out")"
  grep -qF "crashing with $kind" "$run/java.out" || fail "$kind: the fixture did not run: $(cat "$run/java.out")"
  ! grep -qF "still running" "$run/java.out" || fail "$kind: the crash was skipped"

  hs_err="$run/hs_err_pid$pid.log"
  [ -s "$hs_err" ] || fail "$kind: no hs_err file: $(ls -la "$run"; cat "$run/java.out")"
  grep -q "^#  $signal " "$hs_err" || fail "$kind: hs_err does not report $signal: $(head -n 20 "$hs_err")"

  log=$(e2e_log_file "$E2E_ROOT/logs/apm/instances/shop-eu1/logs/profiler" "$pid")
  e2e_expect_line "$log" "test agent trap handler built"
  [ "$(frames_after "$log" "Application failed core dump : 6")" -ge 3 ] ||
    fail "$kind: no abort alert with frames in $log: $(cat "$log")"
  if [ "$kind" = ill ]; then
    [ "$(frames_after "$log" "Application failed core dump : 4")" -ge 3 ] ||
      fail "$kind: no SIGILL alert with frames in $log: $(cat "$log")"
    # Once: HotSpot takes the signal over while it reports.
    [ "$(grep -c '^Application failed core dump : 4$' "$log")" -eq 1 ] || fail "$kind: SIGILL written more than once"
  else
    ! grep -qF "Application failed core dump : 11" "$log" || fail "$kind: SIGSEGV is not the agent's"
  fi
  echo "$kind: hs_err written, exit $rc"
done
