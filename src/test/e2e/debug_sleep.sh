#!/usr/bin/env bash
# ZRA_DEBUG_SLEEP_SEC: the entry point logs its ERROR line on the console and
# pauses that many seconds; a value that is no number, or below 1, does not
# pause.
source "$(dirname "$0")/lib/attach.sh"

for mode in jcmd load; do
  for value in 2 -3 abc; do
    name="$mode-sleep$value"
    lib=$(attach_install "$E2E_ROOT/$name/install/lib/native")
    target_start "$name" ZRA_DEBUG_SLEEP_SEC="$value"
    begin=$(date +%s%N)
    attach "$mode" "$lib" || fail "$name: the attach failed"
    took=$((($(date +%s%N) - begin) / 1000000))
    e2e_expect_line "$TARGET_OUT" "DEBUG enabled !! Going to wait for $value sec"
    if [ "$value" = 2 ]; then
      [ "$took" -ge 2000 ] || fail "$name: no pause ($took ms)"
    else
      [ "$took" -lt 15000 ] || fail "$name: paused ($took ms)"
    fi
    wait_for_line "$(target_log)" "Agent has been injected successfuly"
    target_stop
    echo "$name: $took ms"
  done
done
