# Helpers of the end-to-end cases. Each case is one script in src/test/e2e,
# run by ctest with ZRA_JAVA (the pinned java), ZRA_TEST_AGENT (the test-only
# agent library) and ZRA_TEST_CLASSES (the compiled fixtures) set.
set -euo pipefail

: "${ZRA_JAVA:?}" "${ZRA_TEST_AGENT:?}" "${ZRA_TEST_CLASSES:?}"
# The forced log folder would hide where the agent chose to write.
unset ZRA_LOG_FILE_PATH

E2E_ROOT=$(mktemp -d /tmp/zra-e2e-XXXXXX)
trap 'rm -rf "$E2E_ROOT"' EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# e2e_skip <reason>: ends the case as skipped (ctest's SKIP_RETURN_CODE), for
# what this user cannot set up.
e2e_skip() {
  echo "SKIPPED: $*" >&2
  exit 77
}

# e2e_install <folder>: copies the test agent into <folder>; prints its path.
e2e_install() {
  mkdir -p "$1"
  cp "$ZRA_TEST_AGENT" "$1/"
  echo "$1/$(basename "$ZRA_TEST_AGENT")"
}

# e2e_java <java arguments...>: runs the pinned java with -Xcheck:jni and the
# fixtures on the class path; its output goes to $E2E_ROOT/java.out and to
# ctest's log. Prints the process id java had. E2E_RUN_AS, when set, is a
# command that execs java in its own place (setpriv as another user).
e2e_java() {
  # shellcheck disable=SC2086 # E2E_RUN_AS is a command and its words
  ${E2E_RUN_AS:-} "$ZRA_JAVA" -Xcheck:jni -cp "$ZRA_TEST_CLASSES" "$@" >"$E2E_ROOT/java.out" 2>&1 &
  local pid=$!
  local rc=0
  wait "$pid" || rc=$?
  cat "$E2E_ROOT/java.out" >&2
  [ "$rc" -eq 0 ] || fail "java exited with $rc"
  echo "$pid"
}

# e2e_log_file <folder> <pid>: the current log file of that process in the folder.
e2e_log_file() {
  local file
  file=$(ls "$1"/ZRA_"$2"_*_0.log 2>/dev/null | head -n 1 || true)
  [ -n "$file" ] || fail "no log file of process $2 in $1: $(ls -R "$E2E_ROOT" 2>&1)"
  echo "$file"
}

# e2e_expect <file> <text>: the file has a line containing the text.
e2e_expect() {
  grep -qF -- "$2" "$1" || fail "[$2] not in $1:
$(cat "$1")"
}

# e2e_expect_line <file> <text>: a log line whose message, after the
# function's signature and "[line] ", is exactly the text.
e2e_expect_line() {
  WANT="] $2" awk 'substr($0, length($0) - length(ENVIRON["WANT"]) + 1) == ENVIRON["WANT"] { found = 1 }
    END { exit !found }' "$1" || fail "no line ending in [] $2] in $1:
$(cat "$1")"
}

# e2e_expect_no_errors <file> [<euid>]: the log has no ERROR or FATAL line. A
# process whose effective user is not 0 logs one ERROR at start for that
# alone, which is not a fault: that line is let through, and only for such a
# user (<euid>, this shell's by default).
e2e_expect_no_errors() {
  local errors
  errors=$(NOT_ROOT=$((${2:-$(id -u)} != 0)) WANT="] Process has no superuser priveleges" awk '
    !/\[(ERROR|FATAL)\]/ { next }
    ENVIRON["NOT_ROOT"] == 1 && /\[ERROR\]/ &&
      substr($0, length($0) - length(ENVIRON["WANT"]) + 1) == ENVIRON["WANT"] { next }
    { print }' "$1")
  [ -z "$errors" ] || fail "errors in the log: $errors"
}
