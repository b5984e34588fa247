#!/usr/bin/env bash
# A java -agentpath run as a normal user (nobody) whose ZRA_LOG_FILE_PATH
# names a folder below a group-writable folder of root, the usual server
# layout (as /var/log: root, group syslog, 0775). Needs root, for the chowns.
# - shop: logs/apps/shop, nobody's folder inside root's: the log is there;
# - rootlink: logs/rootlink/shop2, rootlink being root's link to apps: the
#   log is in apps/shop2;
# - theirlink: logs/theirlink/sub, theirlink being another user's link to a
#   folder of nobody: refused, logged to /tmp, nothing made at its target;
# - theirs: logs/theirs/sub, theirs being another user's folder that all may
#   write: refused, logged to /tmp, nothing made in it;
# - open: open/shop/sub, open being root's folder that all may write, without
#   the sticky bit, and shop nobody's: anyone could rename shop away and put a
#   link in its place, so it is refused, nothing made in it;
# - sticky: sticky/shop, sticky being root's sticky folder that all may write:
#   the log is there.
# nobody is not in the group of logs: nothing is made there.
source "$(dirname "$0")/lib/common.sh"

[ "$(id -u)" -eq 0 ] || e2e_skip "needs root: makes folders and links of other users with chown"

NOBODY=65534
DAEMON=1
# A group nobody is not in, as syslog for /var/log.
GROUP=4
# The fallback files are the agent's own, in /tmp: removed with the rest.
FALLBACKS=()
trap 'rm -f "${FALLBACKS[@]}"; rm -rf "$E2E_ROOT"' EXIT

# What the JVM needs is copied where the user nobody can read it: the build
# tree may sit in a folder only its owner can enter.
umask 022
chmod 0755 "$E2E_ROOT"
mkdir -p "$E2E_ROOT/lib" "$E2E_ROOT/classes/zra/fixtures" "$E2E_ROOT/home"
cp "$ZRA_AGENT_LIB" "$E2E_ROOT/lib/libzra-native-agent.so"
cp "$ZRA_TEST_CLASSES/zra/fixtures/Hello.class" "$E2E_ROOT/classes/zra/fixtures/"
chmod -R a+rX "$E2E_ROOT/lib" "$E2E_ROOT/classes"
chown "$NOBODY:$NOBODY" "$E2E_ROOT/home"

logs="$E2E_ROOT/srv/logs"
mkdir -m 0755 "$E2E_ROOT/srv"
mkdir "$logs"
chown "0:$GROUP" "$logs"
chmod 0775 "$logs"
mkdir -m 0755 "$logs/apps" "$logs/apps/shop" "$logs/apps/shop2" "$E2E_ROOT/target"
chown "$NOBODY:$NOBODY" "$logs/apps/shop" "$logs/apps/shop2" "$E2E_ROOT/target"
ln -s apps "$logs/rootlink"
ln -s "$E2E_ROOT/target" "$logs/theirlink"
chown -h "$DAEMON:$DAEMON" "$logs/theirlink"
mkdir -m 0777 "$logs/theirs"
chown "$DAEMON:$DAEMON" "$logs/theirs"
mkdir "$E2E_ROOT/open" "$E2E_ROOT/sticky"
chmod 0777 "$E2E_ROOT/open"
chmod 1777 "$E2E_ROOT/sticky"
mkdir -m 0755 "$E2E_ROOT/open/shop" "$E2E_ROOT/sticky/shop"
chown "$NOBODY:$NOBODY" "$E2E_ROOT/open/shop" "$E2E_ROOT/sticky/shop"

# Java runs as nobody (no supplementary groups), with the copied fixtures,
# from a folder nobody may enter. setpriv execs java: the pid is java's.
E2E_RUN_AS="setpriv --reuid=$NOBODY --regid=$NOBODY --clear-groups"
ZRA_TEST_CLASSES="$E2E_ROOT/classes"
export HOME="$E2E_ROOT/home"
cd "$E2E_ROOT"

# run_row <row> <folder named>: runs the application with that log folder;
# sets PID, and FALLBACK to the file the console says the log went to
# instead, FALLBACK_LINE to that line (both empty when it says nothing of the
# kind).
run_row() {
  local row=$1 named=$2 line
  PID=$(ZRA_LOG_FILE_PATH=$named e2e_java "-agentpath:$E2E_ROOT/lib/libzra-native-agent.so" zra.fixtures.Hello)
  grep -qF "hello from zra.fixtures.Hello" "$E2E_ROOT/java.out" || fail "$row: the application did not run"
  FALLBACK=
  FALLBACK_LINE=
  line=$(awk 'index($0, "] Log folder [") && index($0, "] cannot be used") { print; exit }' "$E2E_ROOT/java.out")
  [ -n "$line" ] || return 0
  FALLBACK=${line##*, logging to [}
  FALLBACK=${FALLBACK%] instead}
  case "$FALLBACK" in
    /tmp/ZRA_"$PID"_*_0.log) FALLBACKS+=("$FALLBACK") ;;
  esac
  FALLBACK_LINE=$line
}

# accepted <row> <folder named> <folder the log must be in>
accepted() {
  local row=$1 named=$2 folder=$3 log
  run_row "$row" "$named"
  [ -z "$FALLBACK" ] || fail "$row: the agent refused [$named]: $FALLBACK_LINE"
  log=$(e2e_log_file "$folder" "$PID")
  [ "$(stat -c %u "$log")" -eq "$NOBODY" ] || fail "$row: $log is not nobody's: $(ls -l "$log")"
  [ -s "$log" ] || fail "$row: nothing logged in $log"
  echo "$row: logged to $log"
}

# refused <row> <folder named> <path that must not be made>
refused() {
  local row=$1 named=$2 absent=$3
  run_row "$row" "$named"
  [ -n "$FALLBACK" ] || fail "$row: no fallback line"
  e2e_expect_line "$E2E_ROOT/java.out" "Log folder [$named] cannot be used , logging to [$FALLBACK] instead"
  case "$FALLBACK" in
    /tmp/ZRA_"$PID"_*_0.log) ;;
    *) fail "$row: the log went to [$FALLBACK]" ;;
  esac
  [ -s "$FALLBACK" ] || fail "$row: nothing logged in $FALLBACK"
  [ ! -e "$absent" ] && [ ! -L "$absent" ] || fail "$row: $absent was made"
  echo "$row: logged to $FALLBACK, nothing made at $absent"
}

accepted shop "$logs/apps/shop" "$logs/apps/shop"
accepted rootlink "$logs/rootlink/shop2" "$logs/apps/shop2"
refused theirlink "$logs/theirlink/sub" "$E2E_ROOT/target/sub"
refused theirs "$logs/theirs/sub" "$logs/theirs/sub"
refused open "$E2E_ROOT/open/shop/sub" "$E2E_ROOT/open/shop/sub"
accepted sticky "$E2E_ROOT/sticky/shop" "$E2E_ROOT/sticky/shop"
