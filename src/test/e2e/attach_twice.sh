#!/usr/bin/env bash
# A second attach (jcmd or System.load) after a successful one succeeds and
# changes nothing: no second agent, stream binding or thread.
source "$(dirname "$0")/lib/attach.sh"

# System.load of a library already loaded by the same class loader never
# reaches the library, so a second System.load after a first one is no case.
for pair in "jcmd jcmd" "jcmd load" "load jcmd"; do
  read -r first second <<<"$pair"
  name="$first-$second"
  lib=$(attach_install "$E2E_ROOT/$name/install/lib/native")
  target_start "$name"
  attach "$first" "$lib" "test.a=1" || fail "$name: the first attach failed"
  log=$(target_log)
  wait_for_line "$log" "Agent has been injected successfuly"
  wait_for_threads 20 ZRA_ASP_Adapter
  threads=$(target_threads | grep '^ZRA')
  calls=$(target_ask calls)

  attach "$second" "$lib" "test.b=2" || fail "$name: the second attach failed"
  wait_for_line "$log" "Agent already injected"
  [ "$(target_ask calls)" = "$calls" ] || fail "$name: the host agent's classes were bound again: $(target_ask calls)"
  [ "$(target_threads | grep '^ZRA')" = "$threads" ] || fail "$name: threads changed:
$threads
--
$(target_threads | grep '^ZRA')"
  [ "$(target_ask bridge)" = "bridge bound" ] || fail "$name: the bridge is no longer bound"
  expect_count "$log" "Agent has been injected successfuly" 1
  expect_count "$log" "APMBridge is ready" 1
  expect_count "$log" "Unable to initialize agent" 0
  [ "$(grep -c 'ZRA_ASPAgent::ZRA_ASPAgent()' "$log")" -eq 1 ] || fail "$name: a second agent was built"
  [ "$(grep -c 'JVM java.vm.version' "$log")" -eq 1 ] || fail "$name: the access layer started twice"
  target_stop
  echo "$name: the second attach changed nothing"
done
