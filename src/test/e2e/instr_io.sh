#!/usr/bin/env bash
# The JDK's I/O classes rewritten by the instrumentation under -Xverify:all:
# file, random-access, channel, socket and datagram round trips over loopback
# give back the bytes written, with the companion natives called; with the
# older socket streams as well. A companion lacking one native: the failure
# lines, nothing rewritten, and the same round trips still work.
source "$(dirname "$0")/lib/common.sh"
: "${ZRA_INSTR_AGENT:?}" "${ZRA_COMPANION_JAR:?}" "${ZRA_COMPANION_MISSING_DIR:?}"

# run <name> <companion> <agent options> [java options...]: the round trips
# once; the output in $E2E_ROOT/<name>.out, the log folder $E2E_ROOT/<name>.
run() {
  local name=$1 companion=$2 options=$3
  shift 3
  mkdir -p "$E2E_ROOT/$name/work"
  local rc=0
  ZRA_LOG_FILE_PATH="$E2E_ROOT/$name" "$ZRA_JAVA" -Xcheck:jni -Xverify:all "-Xbootclasspath/a:$companion" \
    "-agentpath:$ZRA_INSTR_AGENT=$options" "$@" -cp "$ZRA_TEST_CLASSES" \
    zra.fixtures.IoRoundTrips "$E2E_ROOT/$name/work" 1 >"$E2E_ROOT/$name.out" 2>&1 || rc=$?
  cat "$E2E_ROOT/$name.out" >&2
  [ "$rc" -eq 0 ] || fail "$name: java exited with $rc"
  grep -qx "round trips ok" "$E2E_ROOT/$name.out" || fail "$name: the round trips did not give back the bytes"
}

calls() { sed -n "s/^native $2 //p" "$E2E_ROOT/$1.out"; }
log_of() { cat "$E2E_ROOT/$1"/ZRA_*_0.log; }

expect_called() {
  local name=$1
  shift
  for native in "$@"; do
    n=$(calls "$name" "$native")
    [ "${n:-0}" -gt 0 ] || fail "$name: $native was not called"
  done
}

expect_instrumented() {
  local name=$1
  shift
  for class in "$@"; do
    grep -qx "instrumented $class" "$E2E_ROOT/$name.out" || fail "$name: $class not instrumented"
  done
}

run nio "$ZRA_COMPANION_JAR" "test.io=on"
expect_instrumented nio java/io/FileInputStream java/io/FileOutputStream java/io/RandomAccessFile \
  sun/nio/ch/FileDispatcherImpl sun/nio/ch/SocketDispatcher sun/nio/ch/DatagramDispatcher
expect_called nio startHrTimer recordFileReadSample recordFileWriteSample recordRandomAccessFileReadSample \
  recordRandomAccessFileWriteSample recordFileWriteSampleNoFD recordFileReadSampleNoFD recordFileWriteLongSampleNoFD \
  recordFileReadLongSampleNoFD recordSocketWriteSampleNoFD recordSocketReadSampleNoFD \
  recordSocketWriteLongSampleNoFD recordSocketReadLongSampleNoFD
log=$(log_of nio)
grep -qF "] Done registering native methods" <<<"$log" || fail "nio: natives not registered: $log"
# Every stream handed to a native had its descriptor read.
! grep -qF "Error taking fd value" <<<"$log" || fail "nio: a descriptor was not read: $log"
! grep -qF "not instrumented" <<<"$log" || fail "nio: a table method was left alone: $log"

run plain "$ZRA_COMPANION_JAR" "test.io=on" -Djdk.net.usePlainSocketImpl=true
expect_instrumented plain java/net/SocketInputStream java/net/SocketOutputStream
expect_called plain recordSocketWriteSample recordSocketReadSampleNoFD
! grep -qF "Error taking fd value" <<<"$(log_of plain)" || fail "plain: a descriptor was not read"

run missing "$ZRA_COMPANION_MISSING_DIR" ""
log=$(log_of missing)
e2e_expect_line <(echo "$log") "Could not register native method  class - cannot continue with instrumentation.Will continue without. 17"
e2e_expect_line <(echo "$log") "Natives of NativeAgentInstrumentation not registered - JDK I/O classes are not retransformed"
! grep -q "^instrumented " "$E2E_ROOT/missing.out" || fail "missing: a class was rewritten without its natives"
echo "instr_io: ok" >&2
