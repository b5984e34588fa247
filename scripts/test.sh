#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test: the
# regular build (unit, JVM and end-to-end tests), the ASan+UBSan build of the
# unit tests that host no JVM, and the task tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")

cmake -S . -B build-asan -DZRA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-asan -j"$jobs" --target zra_unit_tests
(cd build-asan && ctest --output-on-failure -j"$jobs" -L unit)

# ThreadSanitizer over the task and queue tests.
cmake -S . -B build-tsan -DZRA_TSAN=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-tsan -j"$jobs" --target zra_unit_tests
(cd build-tsan && ctest --output-on-failure -j"$jobs" \
  -R '^(Message|SynchTask|Task|TrapBreakpoint|GlobalTasks|TimerTask|DeferTask|QueueTask|PendingMQTask|PropsObserver|LatencyReporter|AgentTaskTest|AgentTaskNames|Gate|StreamTest|StreamReporter|ApiContainerTest|ProfileOperation|TelemetryCollector|Logger|LogLine|FileLogger|Sinks)')
