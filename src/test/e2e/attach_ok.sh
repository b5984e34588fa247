#!/usr/bin/env bash
# Attaching to a running JVM, through jcmd and through System.load: the entry
# point succeeds, logs its lines, binds the host agent's classes, starts the
# agent's threads, and the JVM goes on.
source "$(dirname "$0")/lib/attach.sh"

for mode in jcmd load; do
  lib=$(attach_install "$E2E_ROOT/$mode/install/lib/native")
  target_start "$mode"
  [ "$(target_ask bridge)" = "bridge unbound" ] || fail "bridge bound before the attach"

  if [ "$mode" = jcmd ]; then
    attach jcmd "$lib" "test.a=1,test.b=2" || fail "$mode: the attach failed"
    opt=" opt test.a=1,test.b=2"
  else
    attach load "$lib" || fail "$mode: System.load failed"
    opt=" opt "
  fi
  log=$(target_log)
  wait_for_line "$log" "Agent has been injected successfuly"
  e2e_expect_line "$log" "ZRA agent attached to PID $TARGET_PID$opt"
  e2e_expect_line "$log" "APMBridge is ready"
  ! grep -qE "\[(FATAL)\]" "$log" || fail "$mode: fatal lines in $log"

  [ "$(target_ask bridge)" = "bridge bound" ] || fail "$mode: the bridge's natives are not registered"
  calls=$(target_ask calls)
  grep -qx "call getWorkPath" <<<"$calls" || fail "$mode: no getWorkPath: $calls"
  grep -qx "call getInstance" <<<"$calls" || fail "$mode: no getInstance: $calls"
  # The agent's threads run once the gate is open.
  wait_for_threads 20 ZRA_ASP_Adapter
  wait_for_line "$log" "Wait for JVM to become ready"
  [ "$(target_ask ping)" = "pong" ] || fail "$mode: the application does not answer"
  target_stop
  echo "$mode: attached"
done
