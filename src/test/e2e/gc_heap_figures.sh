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

# samples <decoded bulks> <names...>: "<name> <time> <value>" per sample of
# those metrics (protoc leaves a value of 0 out: it reads 0 here).
samples() {
  local file=$1
  shift
  awk -v names=" $* " '
    /^ *name: / { name = $2; gsub(/"/, "", name) }
    /^ *metrics_values \{/ { inside = index(names, " " name " ") > 0; t = ""; v = 0; next }
    inside && /^ *collect_time: / { t = $2 }
    inside && /^ *value: / { v = $2 }
    inside && /^ *\}/ { print name, t, v; inside = 0 }' "$file"
}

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
# header says; false with the reason in $why when something is missing.
# Sets since, at, table.
one_collection() {
  since=$(now_ms)
  since=$((since - since % 50))
  grep -qx "gc done" <<<"$(target_ask gc)" || fail "$mode: no System.gc()"
  # The collection's end and a class count after the first question. A bulk
  # dropped under load is not waited for long.
  local end=$((SECONDS + 90)) lost_end=$((SECONDS + 30)) name
  until
    decode_bulks "$bulks" GC_COUNT GC_STOP_MS LOADED_CLASSES_COUNT $HEAP_AT_GC
    samples "$bulks" GC_COUNT GC_STOP_MS LOADED_CLASSES_COUNT $HEAP_AT_GC >"$table"
    awk -v since="$since" '$2 >= since && $1 == "GC_COUNT" && $3 >= 1 { gc = 1 }
      $2 > since && $1 == "LOADED_CLASSES_COUNT" { loaded = 1 } END { exit !(gc && loaded) }' "$table"
  do
    if [ "$SECONDS" -ge "$end" ] || { [ "$SECONDS" -ge "$lost_end" ] && lost_reports "$log"; }; then
      why="no collection or class count reported: $(cat "$table")"
      return 1
    fi
    sleep 0.5
  done

  # The collection's count and pause, in the sample of its end.
  at=$(awk -v since="$since" '$2 >= since && $1 == "GC_COUNT" && $3 >= 1 { print $2; exit }' "$table")
  grep -q "^GC_STOP_MS $at " "$table" || { why="no pause with the collection at $at: $(cat "$table")"; return 1; }
  [ "$mode" = zra ] || return 0
  for name in HEAP_USED_BYTES_AFTER HEAP_TOTAL_BYTES_AFTER HEAP_OLD_REGION_TOTAL_BYTES_AFTER; do
    awk -v name="$name" -v at="$at" '$1 == name && $2 == at && $3 > 0 { f = 1 } END { exit !f }' "$table" ||
      { why="no $name above 0 at $at: $(cat "$table")"; return 1; }
  done
  # The start may fall in a bucket before the end's.
  for name in HEAP_USED_BYTES_BEFORE HEAP_TOTAL_BYTES_BEFORE HEAP_OLD_REGION_TOTAL_BYTES_BEFORE; do
    awk -v name="$name" -v since="$since" -v at="$at" '$1 == name && $2 >= since && $2 <= at && $3 > 0 { f = 1 }
      END { exit !f }' "$table" || { why="no $name above 0 from $since to $at: $(cat "$table")"; return 1; }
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
  attempt=1
  until one_collection; do
    # Only a bulk dropped with its line lets another collection count.
    lost_reports "$log" && [ "$attempt" -lt 5 ] || fail "$mode: $why"
    echo "$mode: telemetry bulks were dropped under load ($why), another collection" >&2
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
