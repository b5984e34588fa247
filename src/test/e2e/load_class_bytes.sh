#!/usr/bin/env bash
# The base agent end to end, named on the command line with the option ZRA
# and the host agent's classes on the boot class path, under Serial and G1:
# the JVM starts and runs with the four collectors and the stream's threads;
# a session starts; telemetry bulks arrive before the first recording's report
# (one each 5 s, not with the 60 s recording cycle's reports, however late a
# busy machine makes both), with the figures of a System.gc(); class-bytes requests are answered, each with its
# conversation id: a loaded class with a class file javap reads, a class not
# loaded with the error answer, two requests for one class over 16 KiB each
# exactly once; jcmd Thread.print and SIGQUIT still give the JVM's thread
# dump; the stop is answered; the JVM exits 0 promptly, Agent_OnUnload
# joining the collectors and the stream's tasks.
# slow: waits for telemetry bulks (one each 5 s) under two collectors.
source "$(dirname "$0")/lib/session.sh"

JAVAP="$(dirname "$ZRA_JAVA")/javap"
JAR="$(dirname "$ZRA_JAVA")/jar"
lib=$(attach_install "$E2E_ROOT/install/lib/native")
jars="$E2E_ROOT/jars"
mkdir -p "$jars"
"$JAR" cf "$jars/host.jar" -C "$ZRA_TEST_CLASSES" com/quillmet
# Loaded before main by every JVM, and its class file alone is over the
# reporter's 16 KiB mark for waiting data.
BIG=java/util/concurrent/ConcurrentHashMap
# From the end of the application's input (main returns) to the exit: only a
# hang shows in wall-clock time on a loaded machine. The unload's own wait for
# the agent's threads is checked by its log (no thread left running).
EXIT_HANG_MS=60000
# With the option ZRA the agent reads which collector runs: the collection
# callbacks read the heap figures only then.
OPTIONS=ZRA=1

now_ms() { date +%s%3N; }

# telemetry_count: how many telemetry bulks were received so far.
telemetry_count() {
  target_ask calls | grep -cx "call sendProfileData:TelemetryGenericDataBulk" || true
}

# telemetry_update <file> <names...>: appends the telemetry bulks of those
# metrics received since the last call, decoded, to the file. The
# application picks them: the shell would start processes for every bulk.
TELEMETRY_SEEN=0
telemetry_update() {
  local file=$1 total bulk
  shift
  total=$(telemetry_count)
  while read -r bulk; do
    base64 -d <<<"$bulk" | protoc -I "$PROTO_DIR" --decode="$PKG.PData" qor-protocol.proto >>"$file"
  done < <(target_ask gunzip "sendProfileData:TelemetryGenericDataBulk $TELEMETRY_SEEN $*" | sed -n 's/^bytes //p')
  TELEMETRY_SEEN=$total
}

# gc_reported <file> <since ms>: a sample at or after the time counts a
# collection (GC_COUNT at least 1) and has the heap used after it.
gc_reported() {
  awk -v since="$2" '
    /^ *name: / { name = $2 }
    /^ *collect_time: / {
      t = $2
      if ((getline line) > 0 && split(line, v) == 2 && v[1] == "value:" && t + 0 >= since) {
        if (name == "\"GC_COUNT\"" && v[2] + 0 >= 1) counted[t] = 1
        if (name == "\"HEAP_USED_BYTES_AFTER\"" && v[2] + 0 > 0) after[t] = 1
      }
    }
    END { for (t in counted) if (t in after) exit 0; exit 1 }' "$1"
}

# collection_reported: a System.gc(), then the telemetry bulks until one
# reports it; false with the reason in $why when none does, and $lost true
# when the bulk that held the collection's count or heap figure was dropped
# (told from the bulks that came). Sets mark and started, where and when the
# attempt began.
collection_reported() {
  # Only bulks that come after the collection can report it; those of a
  # report or two before it show where a dropped one would have been.
  TELEMETRY_SEEN=$(telemetry_count)
  TELEMETRY_SEEN=$((TELEMETRY_SEEN > 100 ? TELEMETRY_SEEN - 100 : 0))
  mark=$(log_mark "$log")
  started=$SECONDS
  lost=false
  local collected latest count bulks=0 progress=$SECONDS end=$((SECONDS + 300))
  collected=$(now_ms)
  grep -qx "gc done" <<<"$(target_ask gc)" || fail "$gc: no System.gc()"
  : >"$telemetry"
  # Filed in the 50 ms bucket of the collection's end. On a busy machine the
  # bulks come late, up to minutes behind their samples: waited for while
  # they keep coming, until samples well past the collection are in.
  local since=$((collected - collected % 50))
  until gc_reported "$telemetry" "$since"; do
    latest=$(awk '/^ *collect_time: / { if ($2 > m) m = $2 } END { printf "%.0f\n", m }' "$telemetry")
    if [ "$latest" -ge $((collected + 30000)) ]; then
      why="samples up to $latest came without the collection at $collected: $(cat "$telemetry")"
      collection_lost "$since"
      return 1
    fi
    count=$(telemetry_count)
    if [ "$count" -gt "$bulks" ]; then
      bulks=$count
      progress=$SECONDS
    fi
    if [ $((SECONDS - progress)) -ge 60 ] || [ "$SECONDS" -ge "$end" ]; then
      why="no collection at $collected reported, the latest sample at $latest: $(cat "$telemetry")"
      collection_lost "$since"
      return 1
    fi
    sleep 0.5
    telemetry_update "$telemetry" GC_COUNT HEAP_USED_BYTES_AFTER
  done
}

# collection_lost <since>: sets $lost when the bulk that held what is missing
# of the collection was dropped: its count after the time, or the heap
# figure of the sample that counts it.
collection_lost() {
  local spans="$dir/spans.txt" at
  bulk_spans "$telemetry" >"$spans"
  at=$(samples "$telemetry" GC_COUNT | awk -v since="$1" '!f && $2 >= since && $3 >= 1 { print $2; f = 1 }')
  if [ -z "$at" ]; then
    if bulk_lost "$spans" GC_COUNT "$1" "$NEVER"; then lost=true; fi
  elif bulk_lost "$spans" HEAP_USED_BYTES_AFTER "$at" "$at" GC_COUNT; then
    lost=true
  fi
}

for gc in Serial G1; do
  dir="$E2E_ROOT/$gc"
  TARGET_JAVA_OPTIONS=("-XX:+Use${gc}GC" "-Xbootclasspath/a:$jars/host.jar" "-agentpath:$lib=$OPTIONS")
  target_start "$gc"
  # -Xcheck:jni reports the crash-signal handlers of the trap handler once,
  # and its report may run into a line of the application's: wait for it.
  end=$((SECONDS + 30))
  until grep -q "Consider using jsig library" "$TARGET_OUT"; do
    [ "$SECONDS" -lt "$end" ] || break
    sleep 0.1
  done
  wait_for_bridge 30
  e2e_expect_line "$TARGET_OUT" "ZRA agent injected to PID $TARGET_PID"
  e2e_expect_line "$TARGET_OUT" "---- JVM is READY ----"
  [ "$(grep -cF -- "---- JVM is READY ----" "$TARGET_OUT")" -eq 1 ] || fail "$gc: the gate opened more than once"
  log=$(target_log)
  e2e_expect_line "$log" "Agent has been injected successfuly"

  # The collectors, and the stream's tasks with the control task's deferred calls,
  # by their names cut to 15 characters.
  wait_for_threads 20 ZRA_FastTelemet ZRA_SlowTelemet ZRA_SingleJVMTe ZRA_NonJVMTelem ZRA_APMStreamRe ZRA_ProfileOper \
    ZRA_DeferTask

  grep -qx sent <<<"$(target_ask send "$(start_request S1)")" || fail "$gc: start not handed over"
  wait_for_call "sendControlResponse:ProfilingSessionStarted" 20
  wait_for_call "sendProfileData:TelemetryGenericDataBulk" 120
  first=$(grep -m1 -xE "call sendProfileData:(TelemetryGenericDataBulk|JFR)" <<<"$(target_ask calls)")
  [ "$first" = "call sendProfileData:TelemetryGenericDataBulk" ] ||
    fail "$gc: the first recording's report came before the first telemetry bulk"
  telemetry="$dir/telemetry.txt"
  attempt=1
  until collection_reported; do
    # Only a bulk of the collection's figures, dropped during this attempt on
    # a full queue and said so, lets another collection count.
    { $lost && [ "$attempt" -lt 5 ] && queue_full_logged "$log" "$mark" $((started + QUEUE_FULL_RATE + 10)); } ||
      fail "$gc: $why"
    echo "$gc: a telemetry bulk was dropped under load ($why), another collection" >&2
    attempt=$((attempt + 1))
  done

  for request in "c-loaded zra/fixtures/AttachTarget" "c-missing zra/fixtures/NotThere" "c-big-1 $BIG" \
    "c-big-2 $BIG" "c-last zra/fixtures/NotThereEither"; do
    # shellcheck disable=SC2086
    grep -qx sent <<<"$(target_ask send "$(class_request S1 $request)")" || fail "$gc: [$request] not handed over"
  done
  # Answered in the requests' order: once the last one's is in, so are all.
  # They queue behind the telemetry reports, which a busy machine delays.
  wait_for_call "sendControlResponse:CompiledClassFile" 120 5
  answers="$dir/answers.txt"
  decode_answers "$answers"
  answer_of "$answers" c-last >/dev/null
  answer_of "$answers" c-loaded | class_file_bytes >"$dir/AttachTarget.class"
  missing=$(answer_of "$answers" c-missing)
  ! grep -q 'compiledClassFile: "[^"]' <<<"$missing" || fail "$gc: bytes for a class that is not loaded"
  e2e_expect_line "$log" "Error response for class load request class zra/fixtures/NotThere"
  for conversation in c-big-1 c-big-2; do
    answer_of "$answers" "$conversation" | class_file_bytes >"$dir/$conversation.class"
    size=$(stat -c %s "$dir/$conversation.class")
    [ "$size" -gt 16384 ] || fail "$gc: $BIG of $conversation is only $size bytes"
  done
  # One javap for the three: each start of a JVM takes seconds on a busy machine.
  "$JAVAP" -v "$dir/AttachTarget.class" "$dir/c-big-1.class" "$dir/c-big-2.class" >"$dir/javap.txt" ||
    fail "$gc: javap refused a class file: $(head "$dir/javap.txt")"
  grep -qF "public final class zra.fixtures.AttachTarget" "$dir/javap.txt" || fail "$gc: javap did not read AttachTarget"
  [ "$(grep -c "^public class java.util.concurrent.ConcurrentHashMap<" "$dir/javap.txt")" -eq 2 ] ||
    fail "$gc: javap did not read both answers for $BIG"

  # The JVM's own SIGQUIT handler is still the one that runs.
  "$(dirname "$ZRA_JAVA")/jcmd" "$TARGET_PID" Thread.print >"$dir/jcmd.txt" 2>&1 || fail "$gc: jcmd Thread.print failed"
  grep -qF "Full thread dump" "$dir/jcmd.txt" || fail "$gc: no thread dump from jcmd: $(cat "$dir/jcmd.txt")"
  grep -q '^"main"' "$dir/jcmd.txt" || fail "$gc: no main thread in the dump"
  kill -QUIT "$TARGET_PID"
  wait_for_text "$TARGET_OUT" "Full thread dump" 20
  # The heap summary closes the dump.
  wait_for_text "$TARGET_OUT" "class space" 20
  [ "$(target_ask ping)" = "pong" ] || fail "$gc: the application does not answer after SIGQUIT"

  grep -qx sent <<<"$(target_ask send "$(stop_request S1)")" || fail "$gc: stop not handed over"
  wait_for_call "sendControlResponse:ProfilingSessionStopped" 20

  ended=$(now_ms)
  target_stop
  took=$(($(now_ms) - ended))
  [ "$took" -lt "$EXIT_HANG_MS" ] || fail "$gc: the JVM took $took ms to exit"
  ! grep -q "threads did not end within" "$log" || fail "$gc: the unload left threads running: $(grep "threads did not end within" "$log")"
  e2e_expect "$TARGET_OUT" "---- JVM is going DOWN ---- "
  ! grep -q 'WARNING in native method\|FATAL ERROR\|exceeds capacity' "$TARGET_OUT" || fail "$gc: JNI check warnings"
  ! grep -qF "[FATAL]" "$log" || fail "$gc: a FATAL line"
  # Agent_OnUnload joined each collector and the stream's two tasks: every
  # thread that had attached to the JVM detached.
  for task in FastTelemetryCollectorImpl SlowTelemetryCollectorImpl SingleJVMTelemetryCollectorImpl \
    ProfileOperation APMStreamReporter; do
    ids=$(sed -n "s/.*Thread \[ZRA_$task\] PTHREAD_ID \([0-9]*\) JVM_ID \([0-9]*\) .*/\1 from JVM \2/p" "$log")
    [ -n "$ids" ] || fail "$gc: ZRA_$task never attached"
    e2e_expect_line "$log" "Detach thread $ids"
  done
  grep -qF "ZRA_Agent::close()" "$log" || fail "$gc: the agent was not closed"
  echo "$gc: end to end in $took ms from main's end to the exit"
done
