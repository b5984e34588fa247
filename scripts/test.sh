#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test: the
# regular build (unit, JVM and end-to-end tests), the ASan+UBSan build of the
# unit tests that host no JVM, and the task tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)
# Ninja compiles a target's files while the targets it links are still being
# built; Make waits for them. Only new build folders take it.
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"

# The tests labelled slow mostly wait (a whole recording cycle, the exit three
# minutes after an expired session): they run in the background, all at once,
# while the other tests run and the sanitizer builds compile. Their output
# comes at the end, and their failure fails the run, also when a later step
# fails first.
slow_log=build/slow-tests.log
(cd build && ctest --output-on-failure -j"$((jobs * 4))" -L slow) >"$slow_log" 2>&1 &
slow_pid=$!
finish_slow() {
  local rc=0
  wait "$slow_pid" || rc=$?
  slow_pid=
  echo "---- tests labelled slow (run in the background) ----"
  cat "$slow_log"
  return "$rc"
}

# The sanitizer and fuzzer builds compile in the background from here on,
# each in a process group of its own (an early exit stops them), niced: they
# take the cores the tests leave idle while waiting, and yield to them. They
# read the class corpus the regular build made. Each build's output is shown
# when a test stage waits for it.
corpus="$PWD/build/class-corpus"
building=()
start_build() { # <name> <command>
  setsid nice bash -c "$2" >"build/background-$1.log" 2>&1 &
  eval "build_pid_$1=\$!"
  building+=("$1")
}
finish_build() { # <name>
  local pid rc=0
  eval "pid=\$build_pid_$1"
  wait "$pid" || rc=$?
  eval "build_pid_$1="
  echo "---- build-$1 (built in the background) ----"
  cat "build/background-$1.log"
  return "$rc"
}
stop_builds() {
  local name pid
  for name in "${building[@]}"; do
    eval "pid=\$build_pid_$name"
    [ -z "$pid" ] || kill -- "-$pid" 2>/dev/null || true
  done
}
trap 'stop_builds; [ -z "$slow_pid" ] || finish_slow || true' EXIT

start_build asan "cmake -S . -B build-asan -DZRA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
    -DZRA_CLASS_CORPUS_FROM='$corpus' \
  && cmake --build build-asan -j$jobs --target zra_unit_tests"
start_build tsan "cmake -S . -B build-tsan -DZRA_TSAN=ON -DCMAKE_BUILD_TYPE=Debug \
    -DZRA_CLASS_CORPUS_FROM='$corpus' \
  && cmake --build build-tsan -j$jobs --target zra_unit_tests"
start_build fuzz "CC=clang CXX=clang++ cmake -S . -B build-fuzz -DZRA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZRA_CLASS_CORPUS_FROM='$corpus' \
  && cmake --build build-fuzz -j$jobs"

(cd build && ctest --output-on-failure -j"$jobs" -LE 'slow|timing')

# ThreadSanitizer over the task, queue and other concurrency tests listed
# in src/test/tsan-suites.txt.
tsan_suites=$(grep -v '^#' src/test/tsan-suites.txt | paste -sd'|')
finish_build tsan
(cd build-tsan && ctest --output-on-failure -j"$jobs" \
  -R "^($tsan_suites)")

# The class-file fuzzer (clang's libFuzzer, ASan and UBSan): a fixed number
# of executions from the seeds, new inputs kept in a scratch folder.
finish_build fuzz
rm -rf build-fuzz/fuzz-work && mkdir build-fuzz/fuzz-work
build-fuzz/src/fuzz/zra_classdata_fuzz -runs=20000 -seed=1 -close_fd_mask=3 -max_len=16384 \
  build-fuzz/fuzz-work build-fuzz/fuzz-seeds

# The unit tests that host no JVM under ASan+UBSan: the largest build, so
# the last one waited for.
finish_build asan
(cd build-asan && ctest --output-on-failure -j"$jobs" -L unit)

finish_slow

# The tests that time the JVM against a bound, with nothing else running.
(cd build && ctest --output-on-failure -L timing)
