#!/usr/bin/env bash
# An application name that would lead the log folder out of its base is
# refused with an ERROR line; no folder is made for it.
source "$(dirname "$0")/lib/common.sh"

agent=$(e2e_install "$E2E_ROOT/install/lib/native")
printf 'log.path=%s\r\nappName=../../../escaped\r\n' "$E2E_ROOT/logs" >"$E2E_ROOT/install/apm.config"

e2e_java "-agentpath:$agent=test.case=conf" zra.fixtures.Hello >/dev/null
e2e_expect "$E2E_ROOT/java.out" "[ERROR]"
e2e_expect "$E2E_ROOT/java.out" "Refusing application name [../../../escaped]"
[ ! -e "$E2E_ROOT/escaped" ] && [ ! -e "$E2E_ROOT/logs/escaped" ] || fail "a folder was made outside the log base"
[ ! -e "$E2E_ROOT/logs/apm/instances" ] || fail "a log folder was made for a refused name"
echo "refused"
