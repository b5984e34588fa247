#!/usr/bin/env bash
# The agent's start-up in a real java -agentpath run, without the option ZRA:
# the JVM's version and vendor, libjvm's functions, no JVM flag touched. A
# library search path full of look-alikes does not change which libjvm the
# agent reads: it takes the one this process has loaded.
source "$(dirname "$0")/lib/common.sh"

agent=$(e2e_install "$E2E_ROOT/install/lib/native")
printf 'log.path=%s\nappName=shop\ninstanceName=eu1\n' "$E2E_ROOT/logs" >"$E2E_ROOT/install/apm.config"
mkdir -p "$E2E_ROOT/decoys"
decoy=$(ls /lib/x86_64-linux-gnu/libz.so.1 /usr/lib/x86_64-linux-gnu/libz.so.1 2>/dev/null | head -n 1)
for name in libjvm libjvm.so liblibjvm.so libjvmd.so liblibjvmd.so; do cp "$decoy" "$E2E_ROOT/decoys/$name"; done

pid=$(LD_LIBRARY_PATH="$E2E_ROOT/decoys" e2e_java "-agentpath:$agent=test.case=vm" zra.fixtures.VmFacts \
  PreserveFramePointer UseParallelGC)
version=$(sed -n 's/^java.vm.version=//p' "$E2E_ROOT/java.out")
name=$(sed -n 's/^java.vm.name=//p' "$E2E_ROOT/java.out")
[ -n "$version" ] && [ -n "$name" ] || fail "the application did not run"
e2e_expect "$E2E_ROOT/java.out" "PreserveFramePointer=false"

log=$(e2e_log_file "$E2E_ROOT/logs/apm/instances/shop-eu1/logs/profiler" "$pid")
if [ "$(id -u)" -eq 0 ]; then
  e2e_expect_line "$log" "Process has superuser priveleges"
else
  e2e_expect_line "$log" "Process has no superuser priveleges"
fi
e2e_expect_line "$log" "JVM java.vm.version $version"
e2e_expect_line "$log" "JVM java.vm.name $name"
e2e_expect_line "$log" "JVM version 17 0"
for field in jvm_get_management async_GetStackTrace jvm_handle_linux_signal; do
  grep -qE "\] VMGlobals\.$field 0x[0-9a-f]*[1-9a-f][0-9a-f]*\$" "$log" || fail "VMGlobals.$field not found in $log"
done
e2e_expect_line "$log" "test agent VM thread os id matches"
e2e_expect_line "$log" "test agent VMInit done [vm]"
! grep -qF "Enable " "$log" || fail "a JVM flag was written without the option ZRA"
e2e_expect_no_errors "$log"
echo "started on $version ($name)"
