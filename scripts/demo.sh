#!/usr/bin/env bash
# The agent at its real job, in both variants, each in a small Java
# application with the host agent's classes (zra.fixtures.DemoHost):
# 1. attached with jcmd to a running JVM: a profiling session with its
#    started answer, session id, one JFR data report and stopped answer;
# 2. loaded at JVM start (-agentpath, the host agent's classes on the boot
#    class path): a session whose telemetry bulks of some metrics, picked by
#    name, are printed decoded, a class-bytes answer, and the stop.
# The second runs while the first waits for its 60 s recording cycle.
# Usage: scripts/demo.sh [build folder]   (run by scripts/run.sh)
# A real libasyncProfiler.so in <build folder>/async-profiler/lib/ is used
# when present; otherwise the test stand-in.
set -euo pipefail
# Under pipefail a reader that stops early (head, grep -q) can end the script
# through its writer's SIGPIPE: pipes here read their input to the end.
cd "$(dirname "$0")/.."

build=${1:-build}
jdk=/usr/lib/jvm/java-17-openjdk-amd64/bin
lib=$build/libzra-native-agent.so
jar=$build/src/test/companion/ostrel-profiler-native-agent.jar
classes=$build/src/test/java-classes
# The stand-in shaped like public builds: no getActualInterval0.
standin=$build/src/test/native/libasyncProfiler_nointerval.so
real=$build/async-profiler/lib/libasyncProfiler.so
cycle_wait=150      # seconds to wait for the JFR report; a cycle is 60 s
telemetry_wait=120  # seconds to wait for telemetry bulks; a bulk is 100 samples of 50 ms
# The metrics shown one a line, by their names in the metric dictionary.
shown_metrics=(USED_HEAP_BYTES FREE_HEAP_BYTES PROCESS_RAM_USED_BYTES HOST_RAM_USED_BYTES PROCESS_CPU_TIME GC_COUNT
  LOADED_CLASSES_COUNT FILE_DESCRIPTOR_COUNT)
pkg=com.trelvo.ostrel.profiler.qor.v1

root=$(mktemp -d /tmp/zra-demo-XXXXXX)
declare -A pids=() fds=()
cleanup() {
  local name
  for name in "${!fds[@]}"; do eval "exec ${fds[$name]}>&-" 2>/dev/null || true; done
  for name in "${!pids[@]}"; do
    if kill -0 "${pids[$name]}" 2>/dev/null; then
      kill "${pids[$name]}" 2>/dev/null || true
      sleep 1
      kill -9 "${pids[$name]}" 2>/dev/null || true
    fi
  done
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The application the helpers below talk to (use_app).
app=
out=
pid=
fd=

fail() {
  echo "FAILED ($app): $*" >&2
  [ -f "$out" ] && { echo "-- application output" >&2; tail -n 20 "$out" >&2; }
  for f in "$root/$app"/logs/*.log; do [ -f "$f" ] && { echo "-- $f" >&2; tail -n 30 "$f" >&2; }; done
  exit 1
}

# start_app <name> <java options...>: starts DemoHost fed through a fifo, with
# its own folder, log folder and work path, and makes it the current one.
start_app() {
  local name=$1 dir=$root/$1 input
  shift
  mkdir -p "$dir/logs" "$dir/work"
  mkfifo "$dir/in"
  ZRA_LOG_FILE_PATH="$dir/logs" "$jdk/java" "$@" zra.fixtures.DemoHost "$dir/work/" \
    <"$dir/in" >"$dir/java.out" 2>&1 &
  pids[$name]=$!
  exec {input}>"$dir/in"
  fds[$name]=$input
  use_app "$name"
}

use_app() {
  app=$1
  out=$root/$1/java.out
  pid=${pids[$1]}
  fd=${fds[$1]}
}

# end_app: closes the application's input, at whose end it exits.
end_app() {
  eval "exec $fd>&-"
  unset "fds[$app]"
  local end=$((SECONDS + 20)) rc=0
  while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$end" ]; do sleep 0.2; done
  if kill -0 "$pid" 2>/dev/null; then
    echo "== the application did not end within 20 s; killing it"
  else
    wait "$pid" || rc=$?
    unset "pids[$app]"
    echo "== the application ended with status $rc"
  fi
}

# wait_for <pattern> <seconds>: a line of the application's output matching the ERE.
wait_for() {
  local end=$((SECONDS + $2))
  until grep -qE -- "$1" "$out"; do
    kill -0 "$pid" 2>/dev/null || fail "the application ended"
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

# send <text format request>: encodes a PControlRequest and hands it to the bridge.
send() {
  local bytes end=$((SECONDS + 30))
  bytes=$(protoc --encode=$pkg.PControlRequest -I proto proto/qor-protocol.proto <<<"$1" | base64 -w0)
  sed 's/^/   /' <<<"$1"
  while :; do
    local before
    before=$(grep -cE '^(sent|unbound)$' "$out" || true)
    echo "send $bytes" >&"$fd"
    until [ "$(grep -cE '^(sent|unbound)$' "$out" || true)" -gt "$before" ]; do
      kill -0 "$pid" 2>/dev/null || fail "the application ended"
      sleep 0.05
    done
    [ "$(grep -E '^(sent|unbound)$' "$out" | tail -n 1)" = sent ] && return 0
    [ "$SECONDS" -lt "$end" ] || fail "the agent did not register the bridge's natives"
    sleep 0.5
  done
}

# payloads <call name>: the base64 bytes of each such call, one a line.
payloads() {
  grep "^call $1 " "$out" | cut -d' ' -f3
}

# answer <answer type>: the first such answer the host agent received, decoded.
answer() {
  wait_for "^call sendControlResponse:$1 " 60 || fail "no $1 answer"
  payloads "sendControlResponse:$1" | sed -n 1p | base64 -d |
    protoc --decode=$pkg.PControlResponse -I proto proto/qor-protocol.proto
}

# data <base64>: a data report gunzipped and decoded.
data() {
  base64 -d <<<"$1" | gunzip -c | protoc --decode=$pkg.PData -I proto proto/qor-protocol.proto
}

# Telemetry bulks come by the dozen and protoc is slow to start: reports reads
# many data reports in one run, each one framed as a group of this wrapper (a
# group needs no length ahead of it). The frames are gzip members like the
# reports, and base64 -d reads padded blocks one after the other.
cat >"$root/reports.proto" <<EOF
syntax = "proto2";
import "qor-protocol.proto";
message Reports {
  repeated group Report = 1 {
    optional $pkg.Metadata metadata = 1;
    optional $pkg.PData.Payload payload = 2;
  }
}
EOF
group_start=$(printf '\013' | gzip -c | base64 -w0)
group_end=$(printf '\014' | gzip -c | base64 -w0)

# reports: data reports given in base64, one a line, gunzipped and decoded,
# each one a "Report {" block.
reports() {
  awk -v start="$group_start" -v end="$group_end" '{ printf "%s%s%s", start, $0, end }' | base64 -d | gunzip -c |
    protoc --decode=Reports -I "$root" -I proto "$root/reports.proto"
}

# split_bulks <index of the first> <metrics>: of the decoded telemetry bulks,
# those of the metrics named each to its file $root/bulk.<index> as protoc
# decodes one report, and a line "<index> <metric> <yes or no: a value other
# than 0>".
split_bulks() {
  awk -v first="$1" -v metrics="$2" -v dir="$root" '
    BEGIN { split(metrics, m, " "); for (k in m) wanted[m[k]] = 1; i = first - 1 }
    /^Report \{$/ { i++; text = ""; name = ""; nonzero = "no"; next }
    /^\}$/ {
      if (name in wanted) { file = dir "/bulk." i; printf "%s", text >file; close(file); print i, name, nonzero }
      next
    }
    { line = substr($0, 3); text = text line "\n" }
    line ~ /^    name: / { name = line; sub(/^    name: "/, "", name); sub(/"$/, "", name) }
    # protoc leaves out a value of 0; the metadata has values of its own.
    line ~ /^ *metrics_values \{$/ { invalue = 1 }
    invalue && line ~ /^ *value: / { nonzero = "yes" }
    invalue && line ~ /^ *\}$/ { invalue = 0 }'
}

# brief: protoc's text output with long lines cut, at most 3 values per
# discovery element and the environment's values left out.
brief() {
  awk '
    function cut(line) { return length(line) > 160 ? substr(line, 1, 150) " ... (" length(line) " chars)" : line }
    /^ *data \{$/ { indata = 1; shown = 0; more = 0; env = 0; pad = substr($0, 1, index($0, "d") - 1) }
    indata && $0 == pad "}" {
      if (more > 0) printf "%s  ... %d more values\n", pad, more
      indata = 0
    }
    indata && /^ *name: "EnvironmentVariables"$/ { env = 1 }
    indata && /^ *values \{$/ { invalue = 1; if (shown >= 3) { more++; skip = 1 } else { shown++; skip = 0 } }
    invalue {
      if ($0 ~ /^ *\}$/) invalue = 0
      if (skip) next
      if (env && $0 ~ /^ *value: /) { sub(/value: .*/, "value: (not shown)") }
    }
    { print cut($0) }'
}

# payload_only: a decoded message without its metadata.
payload_only() {
  sed -n '/^payload {$/,$p'
}

# bulk_line: one decoded telemetry bulk in a line: the metric, how many
# values over which span, the first three and the largest.
bulk_line() {
  # protoc leaves out a value of 0.
  awk '
    function add(v) {
      n++
      if (n <= 3) values = values (n > 1 ? ", " : "") v
      if (n == 1 || v + 0 > largest + 0) largest = v
    }
    /^ *metrics_values \{$/ { invalue = 1; value = 0 }
    invalue && /^ *value: / { value = $2 }
    invalue && /^ *\}$/ { invalue = 0; add(value) }
    /^    name: / { name = $2; gsub(/"/, "", name) }
    /^    bulk_start_timestamp: / { first = $2 }
    /^    bulk_end_timestamp: / { last = $2 }
    END { printf "%-34s %3d values over %5d ms: %s%s (largest %s)\n", name, n, last - first, values, (n > 3 ? ", ..." : ""), largest }'
}

# unescape: the bytes of a string as protoc writes it (C escapes, octal for the rest).
unescape() {
  local text
  text=$(sed 's/%/%%/g')
  # shellcheck disable=SC2059
  printf -- "$text"
}

start_request() {
  echo "metadata { session_id: \"$1\" process_id: \"$pid\" }
payload { start_profiling_session { profile_details { key: CPU value: 1 } } }"
}

stop_request() {
  echo "metadata { session_id: \"$1\" process_id: \"$pid\" }
payload { stop_profiling_session { reason: \"demo\" } }"
}

# print_calls: every call the host agent received, in order; a run of calls
# of one name in one line.
print_calls() {
  echo "== all calls the host agent received, in order"
  awk '
    function flush() {
      if (n == 1) printf "   %s (%s)\n", last, (bytes < 0 ? "no bytes" : bytes " bytes")
      else if (n > 1) printf "   %s, %d calls (%d bytes in all)\n", last, n, total
    }
    # The length of the base64 text in bytes.
    function decoded(b64) { return length(b64) / 4 * 3 - (b64 ~ /==$/ ? 2 : b64 ~ /=$/ ? 1 : 0) }
    $1 != "call" { next }
    $2 != last { flush(); last = $2; n = 0; total = 0 }
    { n++; bytes = $3 == "-" ? -1 : decoded($3); total += bytes }
    END { flush() }' "$out"
}

# print_log_errors: the agent's log, its error lines counted.
print_log_errors() {
  local log
  log=$(find "$root/$app/logs" -name "*.log" | sed -n 1p)
  [ -n "$log" ] || return 0
  local errors
  errors=$(grep -c '\[ERROR\]' "$log" || true)
  echo "== the agent's log: $(wc -l <"$log") lines, $errors errors"
  # Counted by kind (the message with its figures left out), one example each.
  [ "$errors" -eq 0 ] || grep '\[ERROR\]' "$log" | sed 's/^.*\[ERROR\]: //; s/^.*):\[[0-9]*\] //' |
    awk '{ kind = $0; gsub(/[0-9]+/, "N", kind); if (!(kind in n)) { order[++kinds] = kind; example[kind] = $0 } n[kind]++ }
      END { for (i = 1; i <= kinds && i <= 5; i++) printf "   %d like: %s\n", n[order[i]], substr(example[order[i]], 1, 140) }'
}

echo "== Stand-ins in this demo: the application and the host Java agent's classes it carries"
echo "   (ProfilerService, NativeAgentBridge) are test fixtures that print what the agent hands"
echo "   them; the control requests are encoded here with protoc in place of the profiling service;"
echo "   the companion jar is built from test fixtures."

# The install: the library, its companion jar and async-profiler.
agent=$root/agent
mkdir -p "$agent/async-profiler/lib"
cp "$lib" "$jar" "$agent/"
if [ -f "$real" ]; then
  cp "$real" "$agent/async-profiler/lib/"
  echo "== async-profiler: the real library from $real: the agent records for real"
else
  cp "$standin" "$agent/async-profiler/lib/libasyncProfiler.so"
  echo "== async-profiler: the test stand-in (no real libasyncProfiler.so in $build/async-profiler/lib/);"
  echo "   the recordings are small placeholder files, not real profiles"
fi

echo
echo "==== 1. Attached to a running JVM (jcmd JVMTI.agent_load)"
start_app attached -cp "$classes"
wait_for '^ready$' 120 || fail "the application did not start"
echo "== application started, pid $pid"

echo "== jcmd $pid JVMTI.agent_load $agent/libzra-native-agent.so"
loaded=$("$jdk/jcmd" "$pid" JVMTI.agent_load "$agent/libzra-native-agent.so" 2>&1) || true
sed 's/^/   /' <<<"$loaded"
grep -q "return code: 0" <<<"$loaded" || fail "the attach failed"

echo "== start request"
send "$(start_request demo-session-1)"
started_at=$SECONDS
echo "== the host agent received sendControlResponse(\"ProfilingSessionStarted\"), decoded:"
answer ProfilingSessionStarted | brief | sed 's/^/   /'
if wait_for '^call setSessionInfo:' 10; then
  echo "== the host agent received setSessionInfo(\"$(grep -m1 '^call setSessionInfo:' "$out" |
    cut -d' ' -f2 | cut -d: -f2-)\")"
else
  echo "== no setSessionInfo call came"
fi
echo "== the first recording cycle runs for 60 s; meanwhile the agent loaded at JVM start"

echo
echo "==== 2. Loaded at JVM start (-agentpath, the host agent's classes on the boot class path)"
"$jdk/jar" cf "$root/host.jar" -C "$classes" com/quillmet
start_app load-time "-Xbootclasspath/a:$root/host.jar" "-agentpath:$agent/libzra-native-agent.so" -cp "$classes"
wait_for '^ready$' 120 || fail "the application did not start"
echo "== java -Xbootclasspath/a:host.jar -agentpath:$agent/libzra-native-agent.so ...: pid $pid"
grep -E '^(ZRA agent injected|---- JVM is)' "$out" | sed 's/^/   /' || true

echo "== start request"
send "$(start_request demo-session-2)"
load_started_at=$SECONDS
echo "== the host agent received sendControlResponse(\"ProfilingSessionStarted\"), decoded, its discovery left out:"
answer ProfilingSessionStarted | awk '/^ *data \{$/ { skip = 1 } !skip { print } skip && /^    \}$/ { skip = 0 }' |
  payload_only | sed 's/^/   /'

echo "== System.gc() in the application, so that GC_COUNT has a collection to count"
echo gc >&"$fd"
wait_for '^collected$' 60 || fail "System.gc() did not end"
echo "== waiting for telemetry bulks (each collector hands over 100 samples of 50 ms) until each of"
echo "   ${shown_metrics[*]}"
echo "   has come with a value other than 0, at most $telemetry_wait s after the start"
declare -A picked=() zeros=()
bulks=()
n=0
while :; do
  mapfile -t bulks < <(payloads sendProfileData:TelemetryGenericDataBulk)
  # The last line may still be in the writing: what does not decode is read again.
  if [ "$n" -lt "${#bulks[@]}" ] &&
    printf '%s\n' "${bulks[@]:n}" | reports >"$root/reports.txt" 2>"$root/reports.err"; then
    while read -r i name nonzero; do
      [ -z "${picked[$name]:-}" ] || continue
      if [ "$nonzero" = yes ]; then picked[$name]=$root/bulk.$i; else zeros[$name]=$((${zeros[$name]:-0} + 1)); fi
    done < <(split_bulks "$n" "${shown_metrics[*]}" <"$root/reports.txt")
    n=${#bulks[@]}
  fi
  [ "${#picked[@]}" -lt "${#shown_metrics[@]}" ] || break
  [ $((SECONDS - load_started_at)) -lt "$telemetry_wait" ] || break
  kill -0 "$pid" 2>/dev/null || fail "the application ended"
  sleep 0.5
done
[ "${#bulks[@]}" -gt 0 ] || fail "no telemetry bulk within $telemetry_wait s"
echo "== the host agent received ${#bulks[@]} sendProfileData(\"TelemetryGenericDataBulk\") so far," \
  "$((SECONDS - load_started_at)) s after the start; each is one metric of the sample, gunzipped and decoded:"
for name in "${shown_metrics[@]}"; do
  [ -n "${picked[$name]:-}" ] || continue
  echo "   one in full, its metadata left out:"
  payload_only <"${picked[$name]}" | sed -n 1,18p | sed 's/^/     /'
  echo "     ..."
  break
done
echo "   ${#shown_metrics[@]} metrics picked by name, the first bulk of each with a value other than 0, one a line"
echo "   (metric: values over the bulk's span, the first three and the largest):"
for name in "${shown_metrics[@]}"; do
  if [ -n "${picked[$name]:-}" ]; then
    bulk_line <"${picked[$name]}" | sed 's/^/     /'
  elif [ -n "${zeros[$name]:-}" ]; then
    printf '     %-34s NO bulk with a value other than 0 within %d s (%d with only zeros)\n' "$name" "$telemetry_wait" "${zeros[$name]}"
  else
    printf '     %-34s NO bulk within %d s\n' "$name" "$telemetry_wait"
  fi
done

echo "== class-bytes request"
send "metadata { session_id: \"demo-session-2\" conversation_id: \"demo-class-1\" }
payload { get_compiled_file { fullyQualifiedClassName: \"zra/fixtures/DemoHost\" } }"
echo "== the host agent received sendControlResponse(\"CompiledClassFile\"), decoded:"
class_answer=$(answer CompiledClassFile)
brief <<<"$class_answer" | grep -E '^  (session_id|conversation_id):' | sed 's/^/   /'
brief <<<"$class_answer" | payload_only | sed 's/^/   /'
sed -n 's/^ *compiledClassFile: "\(.*\)"$/\1/p' <<<"$class_answer" | unescape >"$root/DemoHost.class"
[ -s "$root/DemoHost.class" ] || fail "no class file in the answer"
echo "   the class file: $(stat -c %s "$root/DemoHost.class") bytes, starting with" \
  "$(od -An -tx1 -N4 "$root/DemoHost.class" | tr -d ' ' | tr a-f A-F); javap reads it as:"
"$jdk/javap" "$root/DemoHost.class" 2>&1 | awk '/ class / && !shown { print "     " $0; shown = 1 }'

echo "== stop request"
send "$(stop_request demo-session-2)"
echo "== the host agent received sendControlResponse(\"ProfilingSessionStopped\"), decoded, its metadata left out:"
answer ProfilingSessionStopped | payload_only | sed 's/^/   /'
print_calls
end_app
print_log_errors

echo
echo "==== 1. Attached (continued): waiting for a JFR data report (one recording cycle is 60 s)"
use_app attached
jfr=
last_shown=
n=0
while :; do
  # The data reports so far, in order; the first one carrying a JFR record ends the wait.
  while read -r name b64; do
    n=$((n + 1))
    if base64 -d <<<"$b64" | gunzip -t 2>/dev/null; then
      data "$b64" >"$root/report.$n" 2>&1 || true
    else
      echo "(not gzip data)" >"$root/report.$n"
    fi
    echo "== the host agent received ${name#call }, $(base64 -d <<<"$b64" | wc -c) bytes, gunzipped and decoded:"
    brief <"$root/report.$n" | sed -n 1,60p | sed 's/^/   /'
    if grep -q '^  jfr {' "$root/report.$n"; then jfr=$n; fi
  done < <(grep -E '^call sendProfileData:' "$out" | tail -n +"$((n + 1))" | cut -d' ' -f2,3)
  [ -n "$jfr" ] && break
  waited=$((SECONDS - started_at))
  [ "$waited" -lt "$cycle_wait" ] || break
  kill -0 "$pid" 2>/dev/null || fail "the application ended"
  if [ "$waited" -gt 0 ] && [ $((waited % 10)) -eq 0 ] && [ "$last_shown" != "$waited" ]; then
    echo "   ... ${waited} s since the start"
    last_shown=$waited
  fi
  sleep 0.5
done
if [ -n "$jfr" ]; then
  echo "== JFR data report received after $((SECONDS - started_at)) s"
else
  echo "== NO JFR data report came within ${cycle_wait} s of the start"
fi

echo "== stop request"
send "$(stop_request demo-session-1)"
echo "== the host agent received sendControlResponse(\"ProfilingSessionStopped\"), decoded:"
answer ProfilingSessionStopped | brief | sed 's/^/   /'
print_calls
end_app
print_log_errors

echo
echo "== summary: attached: started answer, session id, $([ -n "$jfr" ] && echo "JFR data report" ||
  echo "NO JFR data report (see above)") and stopped answer received;" \
  "loaded at start: started answer, ${#bulks[@]} telemetry bulks, a class-bytes answer and stopped answer received"
