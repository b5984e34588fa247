#!/usr/bin/env bash
# The main job: installs what is missing, builds libzra-native-agent.so, its
# test fixtures and the async-profiler stand-in, and shows the agent at work
# in both variants (scripts/demo.sh): attached to a running JVM, a profiling
# session with a JFR data report; loaded at JVM start, a session with its
# telemetry bulks and a class-bytes answer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target zra-native-agent asyncProfiler_nointerval zra_java_fixtures zra_companion_jar

bash scripts/demo.sh build
