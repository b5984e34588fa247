#!/usr/bin/env bash
# A java -agentpath run whose apm.config lies two folders above the agent
# library writes its log under the folder that the file names.
source "$(dirname "$0")/lib/common.sh"

agent=$(e2e_install "$E2E_ROOT/install/lib/native")
cat >"$E2E_ROOT/install/apm.config" <<CONFIG
# host installation
log.path = $E2E_ROOT/logs # shared
appName = shop
instanceName=eu1
CONFIG

pid=$(e2e_java "-agentpath:$agent=test.case=conf" zra.fixtures.Hello)
grep -qF "hello from zra.fixtures.Hello" "$E2E_ROOT/java.out" || fail "the application did not run"

log=$(e2e_log_file "$E2E_ROOT/logs/apm/instances/shop-eu1/logs/profiler" "$pid")
e2e_expect "$log" "] test agent Agent_OnLoad options [test.case=conf]"
e2e_expect "$log" "] test agent work_folder [$E2E_ROOT/logs/apm]"
e2e_expect "$log" "] test agent VMInit done [conf]"
echo "log written to $log"
