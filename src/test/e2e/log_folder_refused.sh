#!/usr/bin/env bash
# A java -agentpath run whose ZRA_LOG_FILE_PATH names a folder that the agent
# must neither use nor make logs to /tmp instead, with the console line that
# says so, and makes nothing where the folder was named:
# - loop: a folder below a link to itself, which the agent follows no more
#   than 40 times, as the kernel does (it would otherwise never start);
# - chain: a folder below a chain of 41 links;
# - theirs: a folder inside another user's folder below /tmp (needs root, for
#   the chown).
# First, for any user, a link of this user's own below /tmp is followed: the
# log is made at its target, without that line (log_folder_layout has the
# links of root and of another user).
source "$(dirname "$0")/lib/common.sh"

mkdir -p "$E2E_ROOT/lib"
cp "$ZRA_AGENT_LIB" "$E2E_ROOT/lib/libzra-native-agent.so"
# The fallback files are the agent's own, in /tmp: removed with the rest.
FALLBACKS=()
trap 'rm -f "${FALLBACKS[@]}"; rm -rf "$E2E_ROOT"' EXIT

# refused <row> <folder named> <path that must not be made>
refused() {
  local row=$1 named=$2 absent=$3 pid line fallback
  pid=$(ZRA_LOG_FILE_PATH=$named e2e_java "-agentpath:$E2E_ROOT/lib/libzra-native-agent.so" zra.fixtures.Hello)
  grep -qF "hello from zra.fixtures.Hello" "$E2E_ROOT/java.out" || fail "$row: the application did not run"
  line=$(grep -F "] Log folder [$named] cannot be used , logging to [" "$E2E_ROOT/java.out") ||
    fail "$row: no fallback line"
  fallback=${line##*, logging to [}
  fallback=${fallback%] instead}
  case "$fallback" in
    /tmp/ZRA_"$pid"_*_0.log) FALLBACKS+=("$fallback") ;;
    *) fail "$row: the log went to [$fallback]" ;;
  esac
  [ -s "$fallback" ] || fail "$row: nothing logged in $fallback"
  [ ! -e "$absent" ] && [ ! -L "$absent" ] || fail "$row: $absent was made"
  echo "$row: logged to $fallback, nothing made at $absent"
}

mkdir "$E2E_ROOT/own"
ln -s "$E2E_ROOT/own" "$E2E_ROOT/link"
pid=$(ZRA_LOG_FILE_PATH="$E2E_ROOT/link/sub" e2e_java "-agentpath:$E2E_ROOT/lib/libzra-native-agent.so" zra.fixtures.Hello)
! grep -F "] Log folder [" "$E2E_ROOT/java.out" || fail "ownlink: the folder was refused"
[ -s "$(e2e_log_file "$E2E_ROOT/own/sub" "$pid")" ] || fail "ownlink: nothing logged at the link's target"
echo "ownlink: logged at the link's target"

ln -s loop "$E2E_ROOT/loop"
refused loop "$E2E_ROOT/loop/sub" "$E2E_ROOT/loop/sub"
mkdir "$E2E_ROOT/end"
to=end
for i in $(seq 1 41); do
  ln -s "$to" "$E2E_ROOT/link$i"
  to=link$i
done
refused chain "$E2E_ROOT/$to/sub" "$E2E_ROOT/end/sub"

[ "$(id -u)" -eq 0 ] || e2e_skip "theirs: needs root (makes another user's folder with chown)"
mkdir -m 0777 "$E2E_ROOT/theirs"
chown 65534:65534 "$E2E_ROOT/theirs"
refused theirs "$E2E_ROOT/theirs/sub" "$E2E_ROOT/theirs/sub"
