#!/usr/bin/env bash
# The base agent named on the command line, in a session with a System.gc(),
# without and with the option ZRA. Without it the collector in use is not
# read: the collection's count and pause are reported, its heap figures are
# left out (never sent as 0) and one INFO line says so. With it the figures
# before and after are there and not 0. Either way the count of loaded classes
# is the JVM's own (ClassLoadingMXBean) within 2 %.
# slow: waits for telemetry bulks (one each 5 s) in two JVMs.
source "$(dirname "$0")/lib/session.sh"

JAR="$(dirname "$ZRA_JAVA")/jar"
lib=$(attach_install "$E2E_ROOT/install/lib/native")
jars="$E2E_ROOT/jars"
mkdir -p "$jars"
"$JAR" cf "$jars/host.jar" -C "$ZRA_TEST_CLASSES" com/quillmet
NEED_ZRA="Heap figures at GC need the ZRA option, left empty"
HEAP_AT_GC="HEAP_USED_BYTES_BEFORE HEAP_TOTAL_BYTES_BEFORE HEAP_OLD_REGION_USED_BYTES_BEFORE"
HEAP_AT_GC+=" HEAP_OLD_REGION_TOTAL_BYTES_BEFORE HEAP_USED_BYTES_AFTER HEAP_TOTAL_BYTES_AFTER"
HEAP_AT_GC+=" HEAP_OLD_REGION_USED_BYTES_AFTER HEAP_OLD_REGION_TOTAL_BYTES_AFTER"

now_ms() { date +%s%3N; }

# decode_bulks <file> <names...>: every telemetry bulk of those metrics so far, decoded.
decode_bulks() {
  local file=$1 bulk
  shift
  : >"$file"
  while read -r bulk; do
    base64 -d <<<"$bulk" | protoc -I "$PROTO_DIR" --decode="$PKG.PData" qor-protocol.proto >>"$file"
  done < <(target_ask gunzip "sendProfileData:TelemetryGenericDataBulk 0 $*" | sed -n 's/^bytes //p')
}

# classes: the JVM's own count of loaded classes.
classes() { target_ask classes | sed -n 's/^classes //p'; }

# one_collection: a System.gc() and what the agent reported of it, as the
# header says; false with the reason in $why when something is missing, and
# $lost true when a bulk that held a missing figure was dropped (told from the
# bulks that came). Sets since, at, table, and mark and started, where and
# when the attempt began.
one_collection() {
  since=$(now_ms)
  since=$((since - since % 50))
  mark=$(log_mark "$log")
  started=$SECONDS
  lost=false
  grep -qx "gc done" <<<"$(target_ask gc)" || fail "$mode: no System.gc()"
  # The collection's end and a class count after the first question. A bulk
  # of either dropped under load is not waited for long.
  local end=$((SECONDS + 90)) lost_end=$((SECONDS + 30)) name missing
  until
    decode_bulks "$bulks" GC_COUNT GC_STOP_MS LOADED_CLASSES_COUNT $HEAP_AT_GC
    samples "$bulks" GC_COUNT GC_STOP_MS LOADED_CLASSES_COUNT $HEAP_AT_GC >"$table"
    missing=$(awk -v since="$since" '$2 >= since && $1 == "GC_COUNT" && $3 >= 1 { gc = 1 }
      $2 > since && $1 == "LOADED_CLASSES_COUNT" { loaded = 1 }
      END { if (!gc) print "GC_COUNT"; if (!loaded) print "LOADED_CLASSES_COUNT" }' "$table")
    [ -z "$missing" ]
  do
    bulk_spans "$bulks" >"$spans"
    for name in $missing; do
      if bulk_lost "$spans" "$name" "$since" "$NEVER"; then lost=true; fi
    done
    if [ "$SECONDS" -ge "$end" ] || { [ "$SECONDS" -ge "$lost_end" ] && $lost; }; then
      why="no collection or class count reported: $(cat "$table")"
      return 1
    fi
    sleep 0.5
  done
  bulk_spans "$bulks" >"$spans"

  # The collection's count and pause, in the sample of its end.
  at=$(awk -v since="$since" '$2 >= since && $1 == "GC_COUNT" && $3 >= 1 { print $2; exit }' "$table")
  if ! grep -q "^GC_STOP_MS $at " "$table"; then
    why="no pause with the collection at $at: $(cat "$table")"
    if bulk_lost "$spans" GC_STOP_MS "$at" "$at" GC_COUNT; then lost=true; fi
    return 1
  fi
  [ "$mode" = zra ] || return 0
  for name in HEAP_USED_BYTES_AFTER HEAP_TOTAL_BYTES_AFTER HEAP_OLD_REGION_TOTAL_BYTES_AFTER; do
    if ! awk -v name="$name" -v at="$at" '$1 == name && $2 == at && $3 > 0 { f = 1 } END { exit !f }' "$table"; then
      why="no $name above 0 at $at: $(cat "$table")"
      if bulk_lost "$spans" "$name" "$at" "$at" GC_COUNT; then lost=true; fi
      return 1
    fi
  done
  # The start may fall in a bucket before the end's.
  for name in HEAP_USED_BYTES_BEFORE HEAP_TOTAL_BYTES_BEFORE HEAP_OLD_REGION_TOTAL_BYTES_BEFORE; do
    if ! awk -v name="$name" -v since="$since" -v at="$at" '$1 == name && $2 >= since && $2 <= at && $3 > 0 { f = 1 }
      END { exit !f }' "$table"; then
      why="no $name above 0 from $since to $at: $(cat "$table")"
      if bulk_lost "$spans" "$name" "$since" "$at" GC_COUNT; then lost=true; fi
      return 1
    fi
  done
}

for mode in plain zra; do
  options=()
  [ "$mode" = plain ] || options=("=ZRA=1")
  TARGET_JAVA_OPTIONS=("-Xbootclasspath/a:$jars/host.jar" "-agentpath:$lib${options[*]}")
  target_start "$mode"
  log=$(target_log)
  wait_for_bridge 90
  grep -qx sent <<<"$(target_ask send "$(start_request S1)")" || fail "$mode: start not handed over"
  wait_for_call "sendControlResponse:ProfilingSessionStarted" 60
  wait_for_call "sendProfileData:TelemetryGenericDataBulk" 60
  # The classes that the questions below load, loaded before the count.
  classes >/dev/null
  target_ask gunzip "sendProfileData:TelemetryGenericDataBulk 0 LOADED_CLASSES_COUNT" >/dev/null

  before=$(classes)
  bulks="$E2E_ROOT/$mode/bulks.txt"
  table="$E2E_ROOT/$mode/samples.txt"
  spans="$E2E_ROOT/$mode/spans.txt"
  attempt=1
  until one_collection; do
    # Only a bulk of a missing figure, dropped during this attempt on a full
    # queue and said so, lets another collection count.
    { $lost && [ "$attempt" -lt 5 ] && queue_full_logged "$log" "$mark" $((started + QUEUE_FULL_RATE + 10)); } ||
      fail "$mode: $why"
    echo "$mode: a telemetry bulk was dropped under load ($why), another collection" >&2
    attempt=$((attempt + 1))
  done
  after=$(classes)
  if [ "$mode" = plain ]; then
    # Not one heap figure of any collection: none was read.
    ! grep -qE "^(${HEAP_AT_GC// /|}) " "$table" ||
      fail "plain: heap figures at GC without the option ZRA: $(grep -E '^HEAP_' "$table")"
    expect_count "$log" "$NEED_ZRA" 1
  else
    expect_count "$log" "$NEED_ZRA" 0
  fi

  # The last count the agent reported lies between the JVM's own before and
  # after it, give or take 2 %.
  counted=$(awk -v since="$since" '$1 == "LOADED_CLASSES_COUNT" && $2 > since { v = $3 } END { print v }' "$table")
  echo "$mode: loaded classes: JVM $before before, agent $counted, JVM $after after"
  awk -v c="$counted" -v b="$before" -v a="$after" 'BEGIN { exit !(c >= b * 0.98 && c <= a * 1.02) }' ||
    fail "$mode: the agent counted $counted loaded classes, the JVM $before to $after"

  grep -qx sent <<<"$(target_ask send "$(stop_request S1)")" || fail "$mode: stop not handed over"
  wait_for_call "sendControlResponse:ProfilingSessionStopped" 60
  target_stop
  ! grep -q 'WARNING in native method\|FATAL ERROR\|exceeds capacity' "$TARGET_OUT" || fail "$mode: JNI check warnings"
  ! grep -qF "[FATAL]" "$log" || fail "$mode: a FATAL line"
done
echo "heap figures at GC and loaded classes reported"
