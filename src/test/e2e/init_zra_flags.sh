#!/usr/bin/env bash
# With the option ZRA (any value, here empty) start-up sets the JVM flags the
# profiling needs, in memory, and reads which collector runs.
source "$(dirname "$0")/lib/common.sh"

agent=$(e2e_install "$E2E_ROOT/install/lib/native")
printf 'log.path=%s\nappName=shop\ninstanceName=eu1\n' "$E2E_ROOT/logs" >"$E2E_ROOT/install/apm.config"

pid=$(e2e_java -XX:+UseParallelGC "-agentpath:$agent=ZRA=" zra.fixtures.VmFacts \
  UnlockDiagnosticVMOptions PreserveFramePointer DebugNonSafepoints UseParallelGC)
for flag in UnlockDiagnosticVMOptions PreserveFramePointer DebugNonSafepoints UseParallelGC; do
  e2e_expect "$E2E_ROOT/java.out" "$flag=true"
done

log=$(e2e_log_file "$E2E_ROOT/logs/apm/instances/shop-eu1/logs/profiler" "$pid")
e2e_expect_line "$log" "test agent Agent_OnLoad options [ZRA=]"
# In this order; JDK 17 has no AllowJNIEnvProxy, which is skipped.
expected="Enable UnlockDiagnosticVMOptions
Enable PreserveFramePointer
Enable DebugNonSafepoints
UseSerialGC =false
UseG1GC =false
 UseParallelGC =true"
actual=$(grep -oE "\] (Enable .*|UseSerialGC =.*|UseG1GC =.*| UseParallelGC =.*)\$" "$log" | cut -c3-)
[ "$actual" = "$expected" ] || fail "flag lines:
$actual
expected:
$expected"
e2e_expect_no_errors "$log"
echo "flags set"
