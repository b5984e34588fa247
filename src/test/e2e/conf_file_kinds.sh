#!/usr/bin/env bash
# apm.config that is not a regular file (a fifo nobody writes to, a folder)
# neither holds up the JVM nor is read: at start java reaches main, by attach
# jcmd gets its answer, and the console says "config file not found.". A
# regular file is still read (its log.path and appName name the log folder).
source "$(dirname "$0")/lib/attach.sh"

# A JVM held up by the file must not outlive the case.
JAVA_PID=
cleanup() {
  for pid in $JAVA_PID $TARGET_PID; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$E2E_ROOT"
}
trap cleanup EXIT

# Far above a JVM start on a loaded machine; a blocked open never ends.
DEADLINE=30

# make_config <kind> <file>
make_config() {
  case $1 in
  fifo) mkfifo "$2" ;;
  folder) mkdir "$2" ;;
  file) printf 'log.path = %s # shared\nappName=shop\n' "$(dirname "$2")/conf-logs" >"$2" ;;
  esac
}

# start_case <name> <kind>: java -agentpath with the library and a Hello.
start_case() {
  local name=$1 kind=$2 dir="$E2E_ROOT/$1" lib out pid
  lib=$(attach_install "$dir/install/lib/native" none)
  make_config "$kind" "$dir/install/apm.config"
  out="$dir/java.out"
  mkdir -p "$dir/logs"
  if [ "$kind" = file ]; then
    "$ZRA_JAVA" -Xcheck:jni "-agentpath:$lib" -cp "$ZRA_TEST_CLASSES" zra.fixtures.Hello >"$out" 2>&1 &
  else
    ZRA_LOG_FILE_PATH="$dir/logs" \
      "$ZRA_JAVA" -Xcheck:jni "-agentpath:$lib" -cp "$ZRA_TEST_CLASSES" zra.fixtures.Hello >"$out" 2>&1 &
  fi
  pid=$!
  JAVA_PID=$pid
  wait_for_text "$out" "hello from zra.fixtures.Hello" "$DEADLINE"
  wait "$pid" || fail "$name: java exited with $?: $(cat "$out")"
  JAVA_PID=
  cat "$out" >&2
  e2e_expect_line "$out" "ZRA agent injected to PID $pid"
  if [ "$kind" = file ]; then
    ! grep -qF "config file not found." "$out" || fail "$name: the regular file was not read"
    e2e_log_file "$dir/install/conf-logs/apm/instances/shop-default/logs/profiler" "$pid" >/dev/null
  else
    e2e_expect_line "$out" "config file not found."
    e2e_log_file "$dir/logs" "$pid" >/dev/null
  fi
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
  wait_for_line "$TARGET_OUT" "config file not found."
  wait_for_line "$(target_log)" "Agent has been injected successfuly"
  [ "$(target_ask ping)" = "pong" ] || fail "$name: the application does not answer"
  target_stop
  TARGET_PID=
}

cases=(
  "start fifo"
  "start folder"
  "start file"
  "jcmd fifo"
  "jcmd folder"
)
for row in "${cases[@]}"; do
  read -r mode kind <<<"$row"
  name="$mode-$kind"
  if [ "$mode" = start ]; then start_case "$name" "$kind"; else attach_case "$name" "$kind"; fi
  echo "$name: passed"
done
