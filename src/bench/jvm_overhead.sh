#!/usr/bin/env bash
# What the agent costs a CPU-bound Java workload, measured side by side in one
# JVM: no agent, the agent attached and idle, and a session running (with the
# async-profiler stand-in unless a real library is in <build>/async-profiler/lib).
# Also times jcmd's JVMTI.agent_load. Usage: src/bench/jvm_overhead.sh [build] [rounds]
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build}
rounds=${2:-5}
threads=2
window=3000   # ms per measurement
jdk=/usr/lib/jvm/java-17-openjdk-amd64/bin
classes=$build/src/test/java-classes

root=$(mktemp -d /tmp/zra-overhead-XXXXXX)
pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

agent=$root/agent
mkdir -p "$agent/async-profiler/lib" "$root/logs" "$root/work"
cp "$build/libzra-native-agent.so" "$build/src/test/companion/ostrel-profiler-native-agent.jar" "$agent/"
if [ -f "$build/async-profiler/lib/libasyncProfiler.so" ]; then
  cp "$build/async-profiler/lib/libasyncProfiler.so" "$agent/async-profiler/lib/"
  echo "async-profiler: the real library"
else
  cp "$build/src/test/native/libasyncProfiler.so" "$agent/async-profiler/lib/"
  echo "async-profiler: the test stand-in (records nothing)"
fi

mkfifo "$root/in"
ZRA_LOG_FILE_PATH="$root/logs" "$jdk/java" -Xmx256m -cp "$classes" zra.fixtures.OverheadHost "$root/work/" \
  <"$root/in" >"$root/out" 2>&1 &
pid=$!
exec 3>"$root/in"
until grep -q '^ready$' "$root/out"; do sleep 0.05; done

# ask <command> <reply prefix>: sends a line and prints the reply's rest.
ask() {
  local before
  before=$(grep -c "^$2" "$root/out" || true)
  echo "$1" >&3
  until [ "$(grep -c "^$2" "$root/out" || true)" -gt "$before" ]; do sleep 0.02; done
  grep "^$2" "$root/out" | tail -n 1 | cut -d' ' -f2-
}

# measure <label>: the median of the rounds, in operations per second.
declare -A median
measure() {
  local results=()
  for _ in $(seq "$rounds"); do results+=("$(ask "work $threads $window" work)"); done
  median[$1]=$(printf '%s\n' "${results[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  echo "$1: $(awk -v o="${median[$1]}" -v w=$window 'BEGIN {printf "%.0f ops/s", o * 1000 / w}') (median of $rounds)"
}

ask "work $threads $window" work >/dev/null   # warm-up: JIT
measure "no agent"

start=$(date +%s%N)
"$jdk/jcmd" "$pid" JVMTI.agent_load "$agent/libzra-native-agent.so" >"$root/jcmd.out" 2>&1
took=$((($(date +%s%N) - start) / 1000000))
grep -q "return code: 0" "$root/jcmd.out" || { cat "$root/jcmd.out"; exit 1; }
echo "jcmd JVMTI.agent_load until 'return code: 0': $took ms"
measure "attached, idle"

request=$(protoc --encode=com.trelvo.ostrel.profiler.qor.v1.PControlRequest -I proto proto/qor-protocol.proto <<EOT | base64 -w0
metadata { session_id: "overhead-1" process_id: "$pid" }
payload { start_profiling_session { profile_details { key: CPU value: 1 } profile_details { key: MEMORY value: 1 } } }
EOT
)
# The bridge's natives are registered once the agent has opened: retry until sent.
until [ "$(ask "send $request" "sent\|unbound")" = sent ]; do sleep 0.2; done
until ask calls calls | grep -q ProfilingSessionStarted; do sleep 0.1; done
measure "session running"

awk -v a="${median[no agent]}" -v b="${median[attached, idle]}" -v c="${median[session running]}" 'BEGIN {
  printf "ratios to no agent: attached idle %.3f, session running %.3f\n", b / a, c / a }'
