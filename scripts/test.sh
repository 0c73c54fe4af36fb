#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit tests and
# the system tests against the stand-in service. Exits non-zero on any
# failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
export TZ=UTC

echo "== build (warnings are errors)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBQT_WERROR=ON >/dev/null
cmake --build build -j"$jobs"

echo "== unit and system tests"
ctest --test-dir build --output-on-failure -j1
