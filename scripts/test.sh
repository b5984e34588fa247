#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test: the
# regular build (unit, JVM and end-to-end tests) and the ASan+UBSan build of
# the unit tests that host no JVM.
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
