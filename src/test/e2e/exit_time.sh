#!/usr/bin/env bash
# The agent adds little to the JVM's exit: at Agent_OnUnload every thread of
# the agent attached to the JVM leaves it, and HotSpot's exit then does not
# wait for attached threads in native code (30 rounds of 10 ms). Three rows,
# each timed from the application's shutdown hook to the end of the process,
# in rounds of one exit with the agent and one without (in turn first), the
# agent's share the median of the rounds' differences:
# - load time: named on the command line (the collectors and the stream's two
#   tasks stop); an attached thread left in native code would add HotSpot's
#   wait, over 300 ms;
# - attached, CPUs saturated: attached with jcmd to an application pinned to
#   two CPUs, in a session that records, the application's own threads out of
#   native code, then eight busy loops on those CPUs and a SIGTERM (the
#   adapter's thread stops too). The same load runs without the agent. The
#   agent's threads end in turn with the loops, so what its close costs grows
#   with whatever else slows those CPUs (hundreds of ms on a busy machine):
#   this row catches an unload that waits out its two-second limit for a
#   thread, or hangs. (That the adapter's thread leaves the JVM is checked by
#   its own JVM test.)
# - attach failed, CPUs saturated: as the attached row, but the attach fails
#   (no async-profiler), so no unload comes; the stream's threads, attached
#   past the gate to answer the host agent, leave the JVM as it dies.
# The case and all it starts run at the highest priority: the rest of a busy
# machine then hardly stretches the exits, while the busy loops still share
# the application's CPUs with it as they would on an idle machine.
# timing: the exits are timed to within tens of milliseconds
source "$(dirname "$0")/lib/session.sh"
renice -n -20 -p $$ >/dev/null 2>&1 || true

lib=$(attach_install "$E2E_ROOT/install/lib/native")
JAR="$(dirname "$ZRA_JAVA")/jar"
"$JAR" cf "$E2E_ROOT/host.jar" -C "$ZRA_TEST_CLASSES" com/quillmet
# HotSpot's wait for attached threads alone lasts over 300 ms.
ADDED_BOUND_MS=250
# Half the unload's limit for the agent's threads to end.
ADDED_SATURATED_BOUND_MS=1000
# Two CPUs, as a CI machine has, shared by the application and the loops:
# the first two this case may use (a container or taskset may leave it any).
CPUS=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr ',' '\n' |
  while IFS=- read -r first last; do seq "$first" "${last:-$first}"; done | head -2 | paste -sd,)
[ -n "$CPUS" ] || fail "no CPU in this process's affinity list"
BUSY_LOOPS=8
ROUNDS=7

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

# term_exit_ms <name> <with|failed|without>: the attached row's exit of one
# application, as the header says. Runs in a subshell of its own (it is
# called as $(...)), whose end stops its busy loops.
term_exit_ms() {
  local name=$1 hook="$E2E_ROOT/$1.hook" folder="$E2E_ROOT/$1/install/lib/native" agent end rc=0
  BUSY_PIDS=()
  trap 'kill "${BUSY_PIDS[@]}" 2>/dev/null || true' EXIT
  TARGET_CLASS=zra.fixtures.ExitTarget
  TARGET_JAVA_OPTIONS=("-Dzra.exit.hook=$hook")
  target_start "$name"
  taskset -a -p -c "$CPUS" "$TARGET_PID" >/dev/null
  if [ "$2" = with ]; then
    agent=$(attach_install "$folder")
    attach jcmd "$agent" || fail "$name: the attach failed"
    wait_for_line "$(target_log)" "APMBridge is ready"
    grep -qx sent <<<"$(target_ask send "$(start_request S1)")" || fail "$name: start not handed over"
    wait_for_call "setSessionInfo:S1" 20
    wait_for_text "$folder/async-profiler/lib/asprof-calls.log" "execute0 start," 20
  elif [ "$2" = failed ]; then
    agent=$(attach_install "$folder" none)
    if attach jcmd "$agent"; then fail "$name: the attach succeeded"; fi
    wait_for_text "$(target_log)" "Thread [ZRA_ProfileOperation] PTHREAD_ID" 60
    wait_for_text "$(target_log)" "Thread [ZRA_APMStreamReporter] PTHREAD_ID" 60
  fi
  exec 3>&-
  wait_for_text "$TARGET_OUT" "input ended" 30
  for _ in $(seq "$BUSY_LOOPS"); do
    taskset -c "$CPUS" bash -c 'while :; do :; done' &
    BUSY_PIDS+=($!)
  done
  # A load, not an ordering: the loops run before the signal comes.
  sleep 1
  kill -TERM "$TARGET_PID"
  wait "$TARGET_PID" || rc=$?
  end=$(date +%s%3N)
  cat "$TARGET_OUT" >&2
  [ "$rc" -eq 143 ] || fail "$name: the application exited with $rc, not by its SIGTERM"
  [ -s "$hook" ] || fail "$name: no shutdown hook ran"
  if [ "$2" = failed ]; then
    [ "$(grep -c '\] Detach thread ' "$(target_log)")" -eq 2 ] || fail "$name: the stream's threads did not leave:
$(cat "$(target_log)")"
  fi
  echo $((end - $(cat "$hook")))
}

median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }

# median_difference <array> <array>: the median of the rounds' differences.
median_difference() {
  local -n first=$1 second=$2
  local -a differences=()
  local i
  for i in "${!first[@]}"; do differences+=($((first[i] - second[i]))); done
  median "${differences[@]}"
}

with=()
without=()
attached=()
failed=()
alone=()
for round in $(seq "$ROUNDS"); do
  # Each exit with the agent next to one without, in turn first: a load that
  # comes and goes falls on both.
  sides="with without"
  [ $((round % 2)) -eq 1 ] || sides="without with"
  for side in $sides; do
    if [ "$side" = with ]; then
      took=$(exit_ms "-agentpath:$lib")
      with+=("$took")
    else
      took=$(exit_ms)
      without+=("$took")
    fi
  done
  [ $((round % 2)) -eq 1 ] && sides="with without failed" || sides="failed without with"
  for side in $sides; do
    case $side in
      with) took=$(term_exit_ms "attached-$round" with); attached+=("$took") ;;
      failed) took=$(term_exit_ms "failed-$round" failed); failed+=("$took") ;;
      *) took=$(term_exit_ms "alone-$round" without); alone+=("$took") ;;
    esac
  done
done
added=$(median_difference with without)
added_attached=$(median_difference attached alone)
added_failed=$(median_difference failed alone)
echo "exit after the shutdown hook: with the agent ${with[*]} ms, without ${without[*]} ms: adds $added ms"
echo "attached, CPUs saturated: with the agent ${attached[*]} ms, without ${alone[*]} ms: adds $added_attached ms"
echo "attach failed, CPUs saturated: ${failed[*]} ms: adds $added_failed ms"
[ "$added" -lt "$ADDED_BOUND_MS" ] || fail "the agent adds $added ms to the exit"
[ "$added_attached" -lt "$ADDED_SATURATED_BOUND_MS" ] || fail "attached, CPUs saturated, the agent adds $added_attached ms to the exit"
[ "$added_failed" -lt "$ADDED_SATURATED_BOUND_MS" ] || fail "attach failed, CPUs saturated, the agent adds $added_failed ms to the exit"
