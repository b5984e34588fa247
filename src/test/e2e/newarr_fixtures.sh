#!/usr/bin/env bash
# The array-allocation hook put into javac's fixture classes as they load:
# under -Xverify:all they load without a VerifyError and print what they
# print without the hook, and the hook sees exactly the arrays each scenario
# allocated. The class whose method would pass the code-length limit is
# abandoned and loads with its own bytes.
source "$(dirname "$0")/lib/common.sh"
: "${ZRA_NEWARR_AGENT:?}" "${ZRA_ARR_FIXTURES:?}" "${ZRA_ARR_COMPANION:?}"

fixture() {
  "$ZRA_JAVA" -Xcheck:jni -Xverify:all -Xshare:off -XX:-UsePerfData -Xbootclasspath/a:"$ZRA_ARR_COMPANION" \
    -cp "$ZRA_ARR_FIXTURES" "$@" zra.arr.ArrFixture
}

rc=0
fixture >"$E2E_ROOT/plain.out" 2>"$E2E_ROOT/plain.err" || rc=$?
cat "$E2E_ROOT/plain.err" >&2
[ "$rc" -eq 0 ] || fail "the fixture without the hook exited with $rc"
grep -q "^bigOver: " "$E2E_ROOT/plain.out" || fail "fixture printed: $(cat "$E2E_ROOT/plain.out")"

mkdir "$E2E_ROOT/logs"
ZRA_LOG_FILE_PATH="$E2E_ROOT/logs" fixture -agentpath:"$ZRA_NEWARR_AGENT"=zra/arr/ -Dzra.arr.counts=1 \
  >"$E2E_ROOT/hooked.out" 2>"$E2E_ROOT/hooked.err" || rc=$?
cat "$E2E_ROOT/hooked.err" >&2
[ "$rc" -eq 0 ] || fail "the fixture with the hook exited with $rc"
diff "$E2E_ROOT/plain.out" "$E2E_ROOT/hooked.out" >&2 || fail "the hooked fixture printed something else"
e2e_expect "$E2E_ROOT/hooked.err" "counts as expected"
e2e_expect "$E2E_ROOT/hooked.err" "newarr zra/arr/ArrFixture instrumented"
e2e_expect "$E2E_ROOT/hooked.err" "newarr zra/arr/ArrBigFits instrumented"
e2e_expect "$E2E_ROOT/hooked.err" "newarr zra/arr/ArrBigOver as loaded"
# Its only array is made in the class initialiser, left alone before the JVM is ready.
e2e_expect "$E2E_ROOT/hooked.err" "newarr zra/arr/ArrFixture\$Holder as loaded"

log=$(ls "$E2E_ROOT"/logs/ZRA_*_0.log 2>/dev/null | head -n 1 || true)
[ -n "$log" ] || fail "no log file in $E2E_ROOT/logs"
e2e_expect_line "$log" "method is too long after instrumentation - abort operation for method size  65535 run"
e2e_expect_line "$log" " found error in run class :zra/arr/ArrBigOver abort instrumentation for this class"
echo "newarr fixtures: $(wc -l <"$E2E_ROOT/hooked.out") scenarios, counts as expected"
