#!/usr/bin/env bash
# apm.config that is not a regular file (a fifo nobody writes to, a folder)
# neither holds up the JVM nor is read: at start java reaches main, by attach
# jcmd gets its answer, and the console says "config file not found.". A
# regular file is still read (its log.path and appName name the log folder),
# unless it is larger than 1 MiB: then one console line names it and its
# size, and the defaults hold (the log stays in its default folder).
source "$(dirname "$0")/lib/attach.sh"

# A JVM held up by the file must not outlive the case.
JAVA_PID=
cleanup() {
  for pid in $JAVA_PID $TARGET_PID; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$E2E_ROOT"
}
trap cleanup EXIT

# A JVM start's room on a loaded machine (jcmd starts a JVM of its own too);
# a blocked open never ends.
DEADLINE=120

# make_config <kind> <file>
make_config() {
  case $1 in
  fifo) mkfifo "$2" ;;
  folder) mkdir "$2" ;;
  file) printf 'log.path = %s # shared\nappName=shop\n' "$(dirname "$2")/conf-logs" >"$2" ;;
  big)
    make_config file "$2"
    # A comment line pads it to 2 MiB.
    local pad=$((BIG_SIZE - $(stat -c %s "$2") - 2))
    { printf '#'; head -c "$pad" /dev/zero | tr '\0' x; echo; } >>"$2"
    ;;
  esac
}

BIG_SIZE=2097152
# Hello alone on the class path: with the host agent's classes there the agent
# would bind them and move its log to their work folder.
HELLO="$E2E_ROOT/hello"
mkdir -p "$HELLO/zra/fixtures"
cp "$ZRA_TEST_CLASSES/zra/fixtures/Hello.class" "$HELLO/zra/fixtures/"
# expected_line <kind> <library>: the console line the kind gives.
expected_line() {
  if [ "$1" = big ]; then
    echo "config file [$(dirname "$2")/../../apm.config] of $BIG_SIZE bytes is larger than 1048576 bytes , not read."
  else
    echo "config file not found."
  fi
}

# start_case <name> <kind>: java -agentpath with the library and a Hello.
start_case() {
  local name=$1 kind=$2 dir="$E2E_ROOT/$1" lib out pid
  lib=$(attach_install "$dir/install/lib/native" none)
  make_config "$kind" "$dir/install/apm.config"
  out="$dir/java.out"
  mkdir -p "$dir/logs"
  case $kind in
  file)
    "$ZRA_JAVA" -Xcheck:jni "-agentpath:$lib" -cp "$HELLO" zra.fixtures.Hello >"$out" 2>&1 &
    ;;
  big)
    # Read, the file would name the log folder; refused, HOME and the option do.
    HOME="$dir/home" \
      "$ZRA_JAVA" -Xcheck:jni "-agentpath:$lib=appName=app" -cp "$HELLO" zra.fixtures.Hello >"$out" 2>&1 &
    ;;
  *)
    ZRA_LOG_FILE_PATH="$dir/logs" \
      "$ZRA_JAVA" -Xcheck:jni "-agentpath:$lib" -cp "$HELLO" zra.fixtures.Hello >"$out" 2>&1 &
    ;;
  esac
  pid=$!
  JAVA_PID=$pid
  wait_for_text "$out" "hello from zra.fixtures.Hello" "$DEADLINE"
  wait "$pid" || fail "$name: java exited with $?: $(cat "$out")"
  JAVA_PID=
  cat "$out" >&2
  e2e_expect_line "$out" "ZRA agent injected to PID $pid"
  case $kind in
  file)
    ! grep -qF "config file not found." "$out" || fail "$name: the regular file was not read"
    e2e_log_file "$dir/install/conf-logs/apm/instances/shop-default/logs/profiler" "$pid" >/dev/null
    ;;
  big)
    e2e_expect_line "$out" "$(expected_line "$kind" "$lib")"
    e2e_log_file "$dir/home/apm/instances/app-default/logs/profiler" "$pid" >/dev/null
    [ ! -e "$dir/install/conf-logs" ] || fail "$name: the oversized file's log.path was used"
    ;;
  *)
    e2e_expect_line "$out" "$(expected_line "$kind" "$lib")"
    e2e_log_file "$dir/logs" "$pid" >/dev/null
    ;;
  esac
}

# attach_case <name> <kind>: jcmd JVMTI.agent_load into a running application.
attach_case() {
  local name=$1 kind=$2 lib out
  lib=$(attach_install "$E2E_ROOT/$name/install/lib/native")
  make_config "$kind" "$E2E_ROOT/$name/install/apm.config"
  target_start "$name"
  out=$(timeout "$DEADLINE" "$ZRA_JCMD" "$TARGET_PID" JVMTI.agent_load "$lib" 2>&1) ||
    fail "$name: jcmd gave no answer within $DEADLINE s: $out"
  echo "$out" >&2
  grep -q "return code: 0" <<<"$out" || fail "$name: the attach failed: $out"
  wait_for_line "$TARGET_OUT" "$(expected_line "$kind" "$lib")"
  wait_for_line "$(target_log)" "Agent has been injected successfuly"
  [ "$(target_ask ping)" = "pong" ] || fail "$name: the application does not answer"
  target_stop
  TARGET_PID=
}

cases=(
  "start fifo"
  "start folder"
  "start file"
  "start big"
  "jcmd fifo"
  "jcmd folder"
  "jcmd big"
)
for row in "${cases[@]}"; do
  read -r mode kind <<<"$row"
  name="$mode-$kind"
  if [ "$mode" = start ]; then start_case "$name" "$kind"; else attach_case "$name" "$kind"; fi
  echo "$name: passed"
done
