#!/usr/bin/env bash
# Loaded at JVM start, the base agent runs a session and answers class-bytes
# requests: the bytes of a loaded class, the error answer for a class that is
# not loaded, each with its conversation id; then the stop.
source "$(dirname "$0")/lib/session.sh"

lib=$(attach_install "$E2E_ROOT/install/lib/native")
dir="$E2E_ROOT/load"
mkdir -p "$dir/logs"
mkfifo "$dir/in"
TARGET_OUT="$dir/java.out"
TARGET_LOGS="$dir/logs"
ZRA_LOG_FILE_PATH="$TARGET_LOGS" "$ZRA_JAVA" -Xcheck:jni "-agentpath:$lib" -cp "$ZRA_TEST_CLASSES" \
  zra.fixtures.AttachTarget "$dir/work/" <"$dir/in" >"$TARGET_OUT" 2>&1 &
TARGET_PID=$!
exec 3>"$dir/in"
# -Xcheck:jni reports the crash-signal handlers of the trap handler once, and
# its report may run into a line of the application's: wait for it to pass.
end=$((SECONDS + 30))
until grep -q "Consider using jsig library" "$TARGET_OUT"; do
  [ "$SECONDS" -lt "$end" ] || break
  sleep 0.1
done

end=$((SECONDS + 30))
until grep -qx "bridge bound" <<<"$(target_ask bridge)"; do
  [ "$SECONDS" -lt "$end" ] || fail "the natives were never registered"
  sleep 0.1
done

class_request() {
  request "metadata { session_id: \"S1\" conversation_id: \"$1\" }
  payload { get_compiled_file { fullyQualifiedClassName: \"$2\" } }"
}

grep -qx sent <<<"$(target_ask send "$(start_request S1)")" || fail "start not handed over"
wait_for_call "sendControlResponse:ProfilingSessionStarted" 20
grep -qx sent <<<"$(target_ask send "$(class_request c-loaded zra/fixtures/AttachTarget)")" || fail "request not handed over"
grep -qx sent <<<"$(target_ask send "$(class_request c-missing zra/fixtures/NotThere)")" || fail "request not handed over"
end=$((SECONDS + 20))
until [ "$(target_ask bytes "sendControlResponse:CompiledClassFile" | grep -c '^bytes ')" -ge 2 ]; do
  [ "$SECONDS" -lt "$end" ] || fail "no two CompiledClassFile answers: $(target_ask calls)"
  sleep 0.2
done
mapfile -t answers < <(target_ask bytes "sendControlResponse:CompiledClassFile" | sed -n 's/^bytes //p')
[ "${#answers[@]}" -eq 2 ] || fail "${#answers[@]} answers, want 2"
decode() { base64 -d <<<"$1" | protoc -I "$PROTO_DIR" --decode="$PKG.PControlResponse" qor-protocol.proto; }
loaded=$(decode "${answers[0]}")
missing=$(decode "${answers[1]}")
echo "$loaded" | head -12 >&2
echo "$missing" >&2
grep -q 'conversation_id: "c-loaded"' <<<"$loaded" || fail "the loaded class's answer lost its conversation"
# The class file's magic, as protoc writes bytes.
grep -qF 'compiledClassFile: "\312\376\272\276' <<<"$loaded" || fail "no class file in the answer"
grep -q 'conversation_id: "c-missing"' <<<"$missing" || fail "the error answer lost its conversation"
! grep -q 'compiledClassFile: "[^"]' <<<"$missing" || fail "bytes for a class that is not loaded"
e2e_expect_line "$(target_log)" "Error response for class load request class zra/fixtures/NotThere"

grep -qx sent <<<"$(target_ask send "$(stop_request S1)")" || fail "stop not handed over"
wait_for_call "sendControlResponse:ProfilingSessionStopped" 20
exec 3>&-
rc=0
wait "$TARGET_PID" || rc=$?
[ "$rc" -eq 0 ] || fail "java exited with $rc"
e2e_expect "$TARGET_OUT" "---- JVM is going DOWN ---- "
echo "class bytes answered at load time"
