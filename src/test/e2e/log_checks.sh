#!/usr/bin/env bash
# The check of the cases that forbid ERROR lines in the agent's log: the
# start-up's superuser ERROR passes for a user other than root, and only that
# line; FATAL never does.
source "$(dirname "$0")/lib/common.sh"

# Each row: a name, a level, whether that line passes for root (euid 0) and
# for another user (euid 1000), the message.
while read -r name level root other message; do
  log="$E2E_ROOT/$name.log"
  for line in "[INFO]: bool ZRA_AgentGlobal::init(JavaVM*, const char*):[159] Process has superuser priveleges" \
    "[$level]: bool ZRA_AgentGlobal::init(JavaVM*, const char*):[157] $message"; do
    echo "(1) [16/12/2026 10:28:38] $line"
  done >"$log"
  for euid in 0 1000; do
    want=$root
    [ "$euid" -eq 0 ] || want=$other
    got=yes
    (e2e_expect_no_errors "$log" "$euid") 2>/dev/null || got=no
    [ "$got" = "$want" ] || fail "$name for euid $euid: passes $got, expected $want"
  done
done <<'CASES'
superuser ERROR no yes Process has no superuser priveleges
longer ERROR no no Process has no superuser priveleges [again]
other ERROR no no another fault
fatal FATAL no no Process has no superuser priveleges
info INFO yes yes another line
CASES
echo "log checks hold"
