#!/usr/bin/env bash
# The README's main command after its build (scripts/demo.sh on the built
# library and fixtures): attached, a session with its JFR data report; loaded
# at JVM start, a decoded telemetry bulk for each metric it picks by name, each
# with a value other than 0 (GC_COUNT its System.gc()), and a class-bytes
# answer that javap reads; both sessions stopped, and it exits 0.
# slow: waits out a whole recording cycle (60 s).
source "$(dirname "$0")/lib/common.sh"
: "${ZRA_AGENT_LIB:?}"

out="$E2E_ROOT/demo.out"
rc=0
bash "$(dirname "$0")/../../../scripts/demo.sh" "$(cd "$(dirname "$ZRA_AGENT_LIB")" && pwd)" >"$out" 2>&1 || rc=$?
cat "$out" >&2
[ "$rc" -eq 0 ] || fail "the demo exited with $rc"
e2e_expect "$out" "== summary: attached: started answer, session id, JFR data report and stopped answer received;"
grep -qE "loaded at start: started answer, [1-9][0-9]* telemetry bulks, a class-bytes answer and stopped answer received" \
  "$out" || fail "no summary of the load-time session"
# One line for each of these metrics, by its name in the dictionary, with its
# values, the largest not 0: GC_COUNT counts the demo's System.gc().
for metric in USED_HEAP_BYTES FREE_HEAP_BYTES PROCESS_RAM_USED_BYTES HOST_RAM_USED_BYTES PROCESS_CPU_TIME GC_COUNT \
  LOADED_CLASSES_COUNT FILE_DESCRIPTOR_COUNT; do
  grep -qE "^     $metric +[1-9][0-9]* values over +[0-9]+ ms: [0-9][-+.e0-9]*(, [-+.e0-9]+)*(, \.\.\.)? \(largest ([1-9]|0\.[0-9]*[1-9])[-+.e0-9]*\)$" \
    "$out" || fail "no decoded $metric bulk with a value other than 0"
done
grep -qE '^   the class file: [1-9][0-9]* bytes, starting with CAFEBABE; javap reads it as:$' "$out" ||
  fail "no class file in the class-bytes answer"
e2e_expect "$out" "public final class zra.fixtures.DemoHost {"
[ "$(grep -c '^   sendControlResponse:ProfilingSessionStopped ' "$out")" -eq 2 ] || fail "not both sessions stopped"
echo "the demo showed both variants"
