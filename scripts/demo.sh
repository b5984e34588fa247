#!/usr/bin/env bash
# The agent at its real job: starts a small Java application with the host
# agent's classes, attaches the built library with jcmd, sends a start
# request and prints, decoded, what the host agent receives: the started
# answer, the session id, one JFR data report and the stopped answer.
# Usage: scripts/demo.sh [build folder]   (run by scripts/run.sh)
# A real libasyncProfiler.so in <build folder>/async-profiler/lib/ is used
# when present; otherwise the test stand-in.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
jdk=/usr/lib/jvm/java-17-openjdk-amd64/bin
lib=$build/libzra-native-agent.so
jar=$build/src/test/companion/ostrel-profiler-native-agent.jar
classes=$build/src/test/java-classes
# The stand-in shaped like public builds: no getActualInterval0.
standin=$build/src/test/native/libasyncProfiler_nointerval.so
real=$build/async-profiler/lib/libasyncProfiler.so
session=demo-session-1
cycle_wait=80   # seconds to wait for the JFR report; a cycle is 60 s

root=$(mktemp -d /tmp/zra-demo-XXXXXX)
pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    sleep 1
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "FAILED: $*" >&2
  [ -f "$root/java.out" ] && { echo "-- application output" >&2; tail -n 20 "$root/java.out" >&2; }
  for f in "$root"/logs/*.log; do [ -f "$f" ] && { echo "-- $f" >&2; tail -n 30 "$f" >&2; }; done
  exit 1
}

# The install: the library, its companion jar and async-profiler.
agent=$root/agent
mkdir -p "$agent/async-profiler/lib" "$root/logs" "$root/work"
cp "$lib" "$jar" "$agent/"
if [ -f "$real" ]; then
  cp "$real" "$agent/async-profiler/lib/"
  echo "== async-profiler: the real library from $real: the agent records for real"
else
  cp "$standin" "$agent/async-profiler/lib/libasyncProfiler.so"
  echo "== async-profiler: the test stand-in (no real libasyncProfiler.so in $build/async-profiler/lib/);"
  echo "   the recordings are small placeholder files, not real profiles"
fi

# The application, fed through a fifo.
mkfifo "$root/in"
ZRA_LOG_FILE_PATH="$root/logs" "$jdk/java" -cp "$classes" zra.fixtures.DemoHost "$root/work/" \
  <"$root/in" >"$root/java.out" 2>&1 &
pid=$!
exec 3>"$root/in"

# wait_for <pattern> <seconds>: a line of the application's output matching the ERE.
wait_for() {
  local end=$((SECONDS + $2))
  until grep -qE -- "$1" "$root/java.out"; do
    kill -0 "$pid" 2>/dev/null || fail "the application ended"
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}
wait_for '^ready$' 30 || fail "the application did not start"
echo "== application started, pid $pid"

echo "== jcmd $pid JVMTI.agent_load $agent/libzra-native-agent.so"
out=$("$jdk/jcmd" "$pid" JVMTI.agent_load "$agent/libzra-native-agent.so" 2>&1) || true
sed 's/^/   /' <<<"$out"
grep -q "return code: 0" <<<"$out" || fail "the attach failed"

# send <text format request>: encodes a PControlRequest and hands it to the bridge.
send() {
  local bytes end=$((SECONDS + 30))
  bytes=$(protoc --encode=com.trelvo.ostrel.profiler.qor.v1.PControlRequest -I proto proto/qor-protocol.proto \
    <<<"$1" | base64 -w0)
  while :; do
    local before
    before=$(grep -cE '^(sent|unbound)$' "$root/java.out" || true)
    echo "send $bytes" >&3
    until [ "$(grep -cE '^(sent|unbound)$' "$root/java.out" || true)" -gt "$before" ]; do
      kill -0 "$pid" 2>/dev/null || fail "the application ended"
      sleep 0.05
    done
    [ "$(grep -E '^(sent|unbound)$' "$root/java.out" | tail -n 1)" = sent ] && return 0
    [ "$SECONDS" -lt "$end" ] || fail "the agent did not register the bridge's natives"
    sleep 0.5
  done
}

# payload <call name>: the bytes of the first such call, decoded from base64.
payload() {
  grep -m1 "^call $1 " "$root/java.out" | cut -d' ' -f3 | base64 -d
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

echo "== start request"
start="metadata { session_id: \"$session\" process_id: \"$pid\" }
payload { start_profiling_session { profile_details { key: CPU value: 1 } } }"
sed 's/^/   /' <<<"$start"
send "$start"
started_at=$SECONDS

wait_for '^call sendControlResponse:ProfilingSessionStarted ' 30 || fail "no ProfilingSessionStarted answer"
echo "== the host agent received sendControlResponse(\"ProfilingSessionStarted\"), decoded:"
payload sendControlResponse:ProfilingSessionStarted |
  protoc --decode=com.trelvo.ostrel.profiler.qor.v1.PControlResponse -I proto proto/qor-protocol.proto |
  brief | sed 's/^/   /'
if wait_for '^call setSessionInfo:' 10; then
  echo "== the host agent received setSessionInfo(\"$(grep -m1 '^call setSessionInfo:' "$root/java.out" |
    cut -d' ' -f2 | cut -d: -f2-)\")"
else
  echo "== no setSessionInfo call came"
fi

echo "== waiting for a JFR data report (one recording cycle is 60 s)"
jfr=
while :; do
  # The data reports so far, in order; the first one carrying a JFR record ends the wait.
  n=0
  while read -r name b64; do
    n=$((n + 1))
    [ -f "$root/report.$n" ] && continue
    base64 -d <<<"$b64" >"$root/report.$n.gz"
    if gunzip -c "$root/report.$n.gz" >"$root/report.$n.bin" 2>/dev/null; then
      protoc --decode=com.trelvo.ostrel.profiler.qor.v1.PData -I proto proto/qor-protocol.proto \
        <"$root/report.$n.bin" >"$root/report.$n" 2>&1 || true
    else
      echo "(not gzip data)" >"$root/report.$n"
    fi
    echo "== the host agent received ${name#call }, $(stat -c %s "$root/report.$n.gz") bytes, gunzipped and decoded:"
    brief <"$root/report.$n" | head -n 60 | sed 's/^/   /'
    if grep -q '^  jfr {' "$root/report.$n"; then jfr=$n; fi
  done < <(grep -E '^call sendProfileData:' "$root/java.out" | cut -d' ' -f2,3)
  [ -n "$jfr" ] && break
  waited=$((SECONDS - started_at))
  [ "$waited" -lt "$cycle_wait" ] || break
  kill -0 "$pid" 2>/dev/null || fail "the application ended"
  if [ "$waited" -gt 0 ] && [ $((waited % 10)) -eq 0 ] && [ "${last_shown:-}" != "$waited" ]; then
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
stop="metadata { session_id: \"$session\" process_id: \"$pid\" }
payload { stop_profiling_session { reason: \"demo\" } }"
sed 's/^/   /' <<<"$stop"
send "$stop"
wait_for '^call sendControlResponse:ProfilingSessionStopped ' 30 || fail "no ProfilingSessionStopped answer"
echo "== the host agent received sendControlResponse(\"ProfilingSessionStopped\"), decoded:"
payload sendControlResponse:ProfilingSessionStopped |
  protoc --decode=com.trelvo.ostrel.profiler.qor.v1.PControlResponse -I proto proto/qor-protocol.proto |
  brief | sed 's/^/   /'

echo "== all calls the host agent received, in order"
grep -E '^call ' "$root/java.out" | while read -r _ name b64; do
  if [ "$b64" = - ]; then echo "   $name (no bytes)"; else echo "   $name ($(base64 -d <<<"$b64" | wc -c) bytes)"; fi
done

# The application ends at the end of its input.
exec 3>&-
end=$((SECONDS + 20))
while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$end" ]; do sleep 0.2; done
rc=0
if kill -0 "$pid" 2>/dev/null; then
  echo "== the application did not end within 20 s; killing it"
else
  wait "$pid" || rc=$?
  pid=
  echo "== the application ended with status $rc"
fi
log=$(find "$root/logs" -name "*.log" | head -n 1)
if [ -n "$log" ]; then
  errors=$(grep -c '\[ERROR\]' "$log" || true)
  echo "== the agent's log: $(wc -l <"$log") lines, $errors errors"
  [ "$errors" -eq 0 ] || grep '\[ERROR\]' "$log" | tail -n 5 | sed 's/^/   /'
fi
[ -n "$jfr" ] || echo "== summary: started and stopped answers received; no JFR data report (see above)"
[ -z "$jfr" ] || echo "== summary: started answer, session id, JFR data report and stopped answer received"
