#!/usr/bin/env bash
# Class-bytes requests beyond what the stream reporter may hold: the agent at
# load time, a session, and the host holding every CompiledClassFile answer
# (a host that stopped taking them) while 500 requests for a 60 KiB class come
# in, more than the reporter's 16 MiB of waiting answers. Every conversation
# ends in exactly one log line naming it: sent with the bytes, the error
# answer sent in place of refused bytes, or lost; once the host takes answers
# again it has exactly the answers those lines promise, and nothing for a
# lost one. The reporter logs nothing of its own for these refusals. The
# requests come in bursts of 25, each once the previous one's conversations
# have their lines: the answers wait for the host whatever the pace, while
# the logger, which drops lines once 300 wait, never holds more than a burst's
# lines, however slowly a loaded machine lets it write.
source "$(dirname "$0")/lib/session.sh"

JAR="$(dirname "$ZRA_JAVA")/jar"
lib=$(attach_install "$E2E_ROOT/install/lib/native")
mkdir -p "$E2E_ROOT/jars"
"$JAR" cf "$E2E_ROOT/jars/host.jar" -C "$ZRA_TEST_CLASSES" com/quillmet
CLASS=java/util/concurrent/ConcurrentHashMap
N=500
# A conversation logs at most ten lines (four of its own, six when it asks for
# the class): 25 of them stay below the logger's 300.
BURST=25

TARGET_JAVA_OPTIONS=("-Xbootclasspath/a:$E2E_ROOT/jars/host.jar" "-agentpath:$lib")
target_start burst
wait_for_bridge 30
log=$(target_log)
grep -qx sent <<<"$(target_ask send "$(start_request S1)")" || fail "start not handed over"
wait_for_call "sendControlResponse:ProfilingSessionStarted" 20

# outcomes: "<sent|error|lost> <conversation>" for each line naming one.
outcomes() {
  sed -n -e "s/.*\] Sending CompiledClassFile session : S1 conversation_id \(b-[0-9]*\)\$/sent \1/p" \
    -e "s#.*\] Sending error response for class load request class $CLASS in place of [0-9]* refused bytes session : S1 conversation_id \(b-[0-9]*\)\$#error \1#p" \
    -e "s#.*\] Answer for class load request class $CLASS lost: the stream refused it session : S1 conversation_id \(b-[0-9]*\)\$#lost \1#p" \
    "$log"
}

grep -qx "held CompiledClassFile" <<<"$(target_ask hold CompiledClassFile)" || fail "no hold"
template=$(class_request S1 'b-#####' "$CLASS")
for ((first = 1; first <= N; first += BURST)); do
  grep -qx "sent $BURST" <<<"$(target_ask burst "$first $BURST 0 $template")" ||
    fail "the burst from $first was not handed over"
  end=$((SECONDS + 90))
  until [ "$(outcomes | wc -l)" -ge $((first + BURST - 1)) ]; do
    [ "$SECONDS" -lt "$end" ] || fail "$(outcomes | wc -l) of $((first + BURST - 1)) conversations settled"
    ! grep -qF "Logger has been throttled" "$TARGET_OUT" || fail "the logger dropped lines"
    sleep 0.2
  done
done
outcomes >"$E2E_ROOT/outcomes.txt"
sent=$(grep -c '^sent ' "$E2E_ROOT/outcomes.txt" || true)
errors=$(grep -c '^error ' "$E2E_ROOT/outcomes.txt" || true)
lost=$(grep -c '^lost ' "$E2E_ROOT/outcomes.txt" || true)
echo "$N conversations: $sent sent, $errors error answers in place of refused bytes, $lost lost"
# The reporter's cap refused answers, and then error answers too.
[ "$lost" -ge 1 ] || fail "no answer was refused: $sent sent, $errors error answers"

grep -qx released <<<"$(target_ask release)" || fail "no release"
end=$((SECONDS + 60))
until [ "$(target_ask calls | grep -cx "call sendControlResponse:CompiledClassFile")" -ge $((sent + errors)) ]; do
  [ "$SECONDS" -lt "$end" ] || fail "not every queued answer reached the host"
  sleep 0.2
done
target_ask answers sendControlResponse:CompiledClassFile >"$E2E_ROOT/answers.txt"
[ "$(grep -c '^answer ' "$E2E_ROOT/answers.txt")" -eq $((sent + errors)) ] ||
  fail "$(grep -c '^answer ' "$E2E_ROOT/answers.txt") answers for $sent sent and $errors error answers"

# Each conversation: one line, and the answers that line promises.
awk -v n="$N" '
  FNR == NR { kind[$2] = $1; lines[$2]++; next }
  $1 == "answer" { answers[$2]++; length_[$2] = $3 }
  END {
    for (i = 1; i <= n; i++) {
      c = sprintf("b-%05d", i)
      if (lines[c] != 1) { print c ": " lines[c] + 0 " lines"; bad = 1; continue }
      if (kind[c] == "lost") { if (answers[c] > 0) { print c ": lost but answered"; bad = 1 }; continue }
      if (answers[c] != 1) { print c ": " kind[c] " with " answers[c] + 0 " answers"; bad = 1; continue }
      if (kind[c] == "sent" && length_[c] + 0 <= 16384) { print c ": sent without the class bytes"; bad = 1 }
      if (kind[c] == "error" && length_[c] != "0") { print c ": error answer with " length_[c] " bytes"; bad = 1 }
    }
    exit bad
  }' "$E2E_ROOT/outcomes.txt" "$E2E_ROOT/answers.txt" || fail "conversations not settled once each"
! grep -q 'Answer CompiledClassFile of [0-9]* bytes lost' "$log" || fail "the reporter logged the refusals too"
! grep -qF "Logger has been throttled" "$TARGET_OUT" || fail "the logger dropped lines"
! grep -q "Control request of [0-9]* bytes lost" "$log" || fail "a request was refused"

grep -qx sent <<<"$(target_ask send "$(stop_request S1)")" || fail "stop not handed over"
wait_for_call "sendControlResponse:ProfilingSessionStopped" 20
target_stop
! grep -qF "[FATAL]" "$log" || fail "a FATAL line"
