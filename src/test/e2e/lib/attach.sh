# Helpers of the attach cases: the real agent library in a fresh folder, a
# running zra.fixtures.AttachTarget fed through a fifo, jcmd attaches and
# System.load requests. Needs ZRA_AGENT_LIB, ZRA_ASPROF_STANDIN,
# ZRA_ASPROF_NOSTOP_STANDIN, ZRA_ASPROF_NOINTERVAL_STANDIN and
# ZRA_COMPANION_JAR besides common.sh's.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

: "${ZRA_AGENT_LIB:?}" "${ZRA_ASPROF_STANDIN:?}" "${ZRA_ASPROF_NOSTOP_STANDIN:?}" "${ZRA_ASPROF_NOINTERVAL_STANDIN:?}"
: "${ZRA_COMPANION_JAR:?}"
ZRA_JCMD="$(dirname "$ZRA_JAVA")/jcmd"
TARGET_PID=
TARGET_OUT=
TARGET_LOGS=
TARGET_WORK=
# Java options of the next target_start (a load-time case names the agent here).
TARGET_JAVA_OPTIONS=()
# The application's main class; one that answers AttachTarget's commands.
TARGET_CLASS=zra.fixtures.AttachTarget

# attach_install <folder> [standin]: the agent library, the companion jar and
# (unless standin is "none") an async-profiler stand-in in <folder>; prints the
# library's path.
attach_install() {
  local folder=$1 standin=${2:-$ZRA_ASPROF_STANDIN}
  mkdir -p "$folder"
  cp "$ZRA_AGENT_LIB" "$folder/libzra-native-agent.so"
  cp "$ZRA_COMPANION_JAR" "$folder/"
  if [ "$standin" != none ]; then attach_install_asprof "$folder" "$standin"; fi
  echo "$folder/libzra-native-agent.so"
}

# attach_install_asprof <agent folder> <standin library>: through a rename,
# never rewriting a file that a process may have mapped.
attach_install_asprof() {
  mkdir -p "$1/async-profiler/lib"
  cp "$2" "$1/async-profiler/lib/.libasyncProfiler.so.new"
  mv -f "$1/async-profiler/lib/.libasyncProfiler.so.new" "$1/async-profiler/lib/libasyncProfiler.so"
}

# target_start <name> [env assignments...]: starts TARGET_CLASS with
# -Xcheck:jni and TARGET_JAVA_OPTIONS, its own log folder and its own work
# folder (TARGET_WORK, where the recordings go); sets TARGET_PID, TARGET_OUT,
# TARGET_LOGS, TARGET_WORK. E2E_RUN_AS, when set, is a command that execs java
# in its own place (setpriv as another user).
target_start() {
  local dir="$E2E_ROOT/$1"
  shift
  mkdir -p "$dir/logs"
  mkfifo "$dir/in"
  TARGET_OUT="$dir/java.out"
  TARGET_LOGS="$dir/logs"
  TARGET_WORK="$dir/work"
  # shellcheck disable=SC2086 # E2E_RUN_AS is a command and its words
  env ZRA_LOG_FILE_PATH="$TARGET_LOGS" "$@" \
    ${E2E_RUN_AS:-} "$ZRA_JAVA" -Xcheck:jni "${TARGET_JAVA_OPTIONS[@]}" -cp "$ZRA_TEST_CLASSES" "$TARGET_CLASS" \
    "$TARGET_WORK/" \
    <"$dir/in" >"$TARGET_OUT" 2>&1 &
  TARGET_PID=$!
  exec 3>"$dir/in"
  # Not in an agent's console line ("already"). The JVM's own warnings may
  # be written around it: the word need not be a line of its own.
  local end=$((SECONDS + 120))
  until awk '!/^\([0-9]*\) \[/ && index($0, "ready") { f = 1 } END { exit !f }' "$TARGET_OUT" 2>/dev/null; do
    [ "$SECONDS" -lt "$end" ] || fail "the application did not start:
$(cat "$TARGET_OUT" 2>&1)"
    sleep 0.05
  done
}

# target_stop: ends the application's input and waits for it; shows its output.
target_stop() {
  exec 3>&-
  local rc=0
  wait "$TARGET_PID" || rc=$?
  cat "$TARGET_OUT" >&2
  [ "$rc" -eq 0 ] || fail "the application exited with $rc"
}

# wait_for_text <file> <text> <seconds>
wait_for_text() {
  local end=$((SECONDS + $3))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    [ "$SECONDS" -lt "$end" ] || fail "[$2] did not appear in $1:
$(cat "$1" 2>&1)"
    sleep 0.05
  done
}

# target_ask <command> [argument]: prints the application's answer (with any
# console line of the agent written meanwhile).
target_ask() {
  # Answered one after another: the next number follows the answers so far.
  local seq from end=$((SECONDS + 60))
  seq=$(($(grep -cE '^end [0-9]+$' "$TARGET_OUT") + 1))
  from=$(wc -l <"$TARGET_OUT")
  echo "$seq $*" >&3
  until grep -qx "end $seq" "$TARGET_OUT"; do
    [ "$SECONDS" -lt "$end" ] || fail "no answer to [$*]:
$(cat "$TARGET_OUT")"
    sleep 0.05
  done
  tail -n +"$((from + 1))" "$TARGET_OUT" | sed "/^end $seq\$/,\$d"
}

# attach <mode> <library> [options]: loads the library into the application,
# through "jcmd" (JVMTI.agent_load) or "load" (System.load); succeeds when
# the entry point returned success.
attach() {
  local mode=$1 lib=$2 options=${3:-}
  if [ "$mode" = jcmd ]; then
    local out
    if [ -n "$options" ]; then
      out=$("$ZRA_JCMD" "$TARGET_PID" JVMTI.agent_load "$lib" "\"$options\"" 2>&1)
    else
      out=$("$ZRA_JCMD" "$TARGET_PID" JVMTI.agent_load "$lib" 2>&1)
    fi
    echo "$out" >&2
    grep -q "return code: 0" <<<"$out"
  else
    local out
    out=$(target_ask load "$lib")
    echo "$out" >&2
    grep -qx "load ok" <<<"$out"
  fi
}

# target_log: the application's current log file.
target_log() {
  e2e_log_file "$TARGET_LOGS" "$TARGET_PID"
}

# target_threads: the sorted names of the application's threads.
target_threads() {
  cat /proc/"$TARGET_PID"/task/*/comm 2>/dev/null | sort
}

# expect_count <file> <exact message> <n>: n log lines whose message is the text.
expect_count() {
  local n
  n=$(WANT="] $2" awk 'substr($0, length($0) - length(ENVIRON["WANT"]) + 1) == ENVIRON["WANT"] { n++ }
    END { print n + 0 }' "$1")
  [ "$n" -eq "$3" ] || fail "$n lines [$2] in $1, wanted $3:
$(cat "$1")"
}

# wait_for_line <file> <exact message>: waits (the sink writes asynchronously).
wait_for_line() {
  local end=$((SECONDS + 60))
  until WANT="] $2" awk 'substr($0, length($0) - length(ENVIRON["WANT"]) + 1) == ENVIRON["WANT"] { f = 1 }
      END { exit !f }' "$1" 2>/dev/null; do
    [ "$SECONDS" -lt "$end" ] || fail "no line [$2] in $1:
$(cat "$1" 2>&1)"
    sleep 0.05
  done
}

# wait_for_bridge <seconds>: until the agent registered the host bridge's
# natives (at load time the reporter binds once the JVM is ready).
wait_for_bridge() {
  local end=$((SECONDS + $1))
  until grep -qx "bridge bound" <<<"$(target_ask bridge)"; do
    [ "$SECONDS" -lt "$end" ] || fail "the natives were never registered"
    sleep 0.1
  done
}

# wait_for_threads <seconds> <names...>: until the application has a thread of
# each name (as the kernel keeps it: cut to 15 characters), each within the time.
wait_for_threads() {
  local limit=$1 name end
  shift
  for name in "$@"; do
    end=$((SECONDS + limit))
    until target_threads | grep -qx "$name"; do
      [ "$SECONDS" -lt "$end" ] || fail "no thread $name: $(target_threads)"
      sleep 0.05
    done
  done
}
