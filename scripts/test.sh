#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit tests and
# the system tests against the stand-in service, the same suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer, a short run of each fuzz
# target, and the quick mode of the benchmarks. Exits non-zero on any
# failure.
set -euo pipefail
cd "$(dirname "$0")/.."
exec </dev/null

bash scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
export TZ=UTC
fuzz_seconds=${BQT_FUZZ_SECONDS:-20}

echo "== build (warnings are errors)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBQT_WERROR=ON >/dev/null
cmake --build build -j"$jobs"

echo "== unit and system tests"
ctest --test-dir build --output-on-failure -j1

echo "== benchmarks, quick mode (figures are informative only)"
/usr/bin/python3 bench/run_bench.py --quick --tool build/brambleway-quillcraft-tool

echo "== build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DBQT_SANITIZE=ON -DBQT_WERROR=ON >/dev/null
cmake --build build-asan -j"$jobs"

echo "== unit and system tests under the sanitizers"
ctest --test-dir build-asan --output-on-failure -j1

echo "== fuzz targets, ${fuzz_seconds} s each"
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-16 -DBQT_BUILD_FUZZ=ON -DBQT_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(json_fuzz master_reader_fuzz flags_fuzz)
cmake --build build-fuzz -j"$jobs" --target "${targets[@]}"
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  corpus=$(mktemp -d)
  cp fuzz/corpus/"$name"/* "$corpus"/
  dict=()
  [ -f fuzz/"$name".dict ] && dict=(-dict=fuzz/"$name".dict)
  echo "-- $target"
  log="$corpus.log"
  set +e
  build-fuzz/fuzz/"$target" -max_total_time="$fuzz_seconds" -print_final_stats=1 "${dict[@]}" \
    "$corpus" >"$log" 2>&1
  status=$?
  set -e
  grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units)' "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log" >&2
    echo "$target found a fault (exit $status)" >&2
    exit 1
  fi
  rm -rf "$corpus" "$log"
done
echo "fuzzing: 3 passed, 0 failed"
