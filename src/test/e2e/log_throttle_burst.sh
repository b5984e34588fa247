#!/usr/bin/env bash
# A burst that outruns the file log: the agent at load time with its log
# folder known, and one thread handing 20,000 requests of junk bytes to
# sessionControl as fast as it can. Each call makes two log statements (the
# native's own and the control task's), far more than the file sink writes
# meanwhile, so the logger drops lines past the 300 that wait. Standard error
# gets one throttle notice per backlog, a few at most, each on a line of its
# own; once the backlog is over, the log counts the lines dropped, and every
# statement of the burst is either written or counted.
source "$(dirname "$0")/lib/session.sh"

JAR="$(dirname "$ZRA_JAVA")/jar"
lib=$(attach_install "$E2E_ROOT/install/lib/native")
mkdir -p "$E2E_ROOT/jars"
"$JAR" cf "$E2E_ROOT/jars/host.jar" -C "$ZRA_TEST_CLASSES" com/quillmet
N=20000
MAX_NOTICES=5
NOTICE=" Logger has been throttled , ignoring the message"
# Lines of the agent's other threads that the backlog may drop too (start-up,
# telemetry): the count may exceed the burst's lost lines by these.
OTHERS=100
JUNK=$(printf '\377\377 junk #####' | base64 -w0)

TARGET_JAVA_OPTIONS=("-Xbootclasspath/a:$E2E_ROOT/jars/host.jar" "-agentpath:$lib")
target_start throttle
wait_for_bridge 30
log=$(target_log)

grep -qx "sent $N" <<<"$(target_ask burst "1 $N 0 $JUNK")" || fail "the burst was not handed over"
# The backlog ends with a statement made once the sink has caught up and
# nothing was dropped for a while: one more request at a time until then.
pokes=0
end=$((SECONDS + 120))
until grep -q "\] Logger dropped [0-9]* messages while throttled\$" "$log"; do
  [ "$SECONDS" -lt "$end" ] || fail "no line counts the dropped lines: $(grep -cxF -- "$NOTICE" "$TARGET_OUT") notices"
  grep -qx sent <<<"$(target_ask send "$JUNK")" || fail "a request after the burst was not handed over"
  pokes=$((pokes + 1))
  sleep 0.2
done
# The control task takes requests in order: once a start is answered, it has
# handled every request before it, and the line it logs for the start is
# written after all their lines.
grep -qx sent <<<"$(target_ask send "$(start_request S1)")" || fail "start not handed over"
wait_for_call "sendControlResponse:ProfilingSessionStarted" 60
wait_for_line "$log" "Handling START profiling message (new)"
target_stop

notices=$(grep -cxF -- "$NOTICE" "$TARGET_OUT" || true)
backlogs=$(grep -c "\] Logger dropped [0-9]* messages while throttled\$" "$log" || true)
dropped=$(sed -n 's/.*\] Logger dropped \([0-9]*\) messages while throttled$/\1/p' "$log" | awk '{ n += $1 } END { print n + 0 }')
echo "$N requests and $pokes more: $notices notices, $backlogs backlogs, $dropped lines counted dropped"
[ "$notices" -ge 1 ] || fail "the burst never filled the log queue"
[ "$notices" -le "$MAX_NOTICES" ] || fail "$notices throttle notices for one burst"
[ "$backlogs" -eq "$notices" ] || fail "$notices notices, $backlogs lines counting dropped lines"
! grep -n -- '^$' "$TARGET_OUT" || fail "empty lines on the console"
! grep -F -- "$NOTICE" "$TARGET_OUT" | grep -vxF -- "$NOTICE" || fail "a throttle notice shares its line"

# Two statements per call: the native's empty line, and the control task's
# line for the request (or the line that says the control queue refused it).
calls=$((N + pokes + 1))
written=$(grep -c -e "ApmNativeBridgeWrapper::sessionControlCallback(JNIEnv\*, jclass, jbyteArray):\[[0-9]*\] \$" \
  -e "\] Handling control request message\$" -e "\] Control request of [0-9]* bytes lost: the session-control queue is full\$" \
  "$log" || true)
echo "$written of $((2 * calls)) statements of the requests written: $((written + dropped - 2 * calls)) other lines dropped"
[ $((written + dropped)) -ge $((2 * calls)) ] ||
  fail "$written of $((2 * calls)) statements written and $dropped counted dropped: lines lost uncounted"
[ $((written + dropped)) -le $((2 * calls + OTHERS)) ] ||
  fail "$written of $((2 * calls)) statements written and $dropped counted dropped: more counted than lost"
