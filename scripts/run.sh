#!/usr/bin/env bash
# The main job: installs what is missing, builds libzra-native-agent.so and
# shows what it does so far.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target zra-native-agent zra_log_demo

lib=build/libzra-native-agent.so
echo "== $lib"
readelf -d "$lib" | grep -E 'SONAME|NEEDED'
echo "== exported symbols"
nm -D --defined-only "$lib" | awk '{print $3}' | sed '/^$/d' || true

echo "== the agent's file logger, driven by a small demo program"
logs=$(mktemp -d /tmp/zra-demo-XXXXXX)
ZRA_LOG_FILE_PATH="$logs" build/src/test/native/zra_log_demo
for f in "$logs"/*.log; do
  echo "-- $f"
  cat "$f"
done
rm -rf "$logs"
