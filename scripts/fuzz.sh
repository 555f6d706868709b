#!/usr/bin/env bash
# The libFuzzer harnesses of tests/fuzz: build, fuzz, replay.
#
#   scripts/fuzz.sh build            configure and build build-fuzz (clang, ZORN_FUZZ=ON)
#   scripts/fuzz.sh run [names...]   fuzz each harness FUZZ_SECONDS (default 60); stops at the
#                                    first crash and prints its reproducer
#   scripts/fuzz.sh replay [names...]
#                                    every seed of tests/fuzz/corpus and the generated long seeds,
#                                    then FUZZ_SECONDS (default 5) of fuzzing each; ends with
#                                    "N passed, N failed" and fails on any crash
#
# Each harness reads seeds from tests/fuzz/corpus/<name>/ and the long seeds (64 KiB and more)
# that tests/fuzz/long_seeds.py writes; new inputs go to build-fuzz/fuzz/corpus/<name>/, crashes
# to build-fuzz/fuzz/crashes/<name>/. Reproduce one with: build-fuzz/bin/fuzz_<name> <file>.
# FUZZ_FLAGS adds libFuzzer flags (e.g. "-fork=1 -ignore_crashes=1" to go on after a crash).
# FUZZ_BUILD_DIR=build-test FUZZ_SKIP_BUILD=1 uses the harnesses the test tree has built instead
# (`make fuzz-replay` does).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
JOBS=${JOBS:-$(nproc)}
MAX_LEN=${FUZZ_MAX_LEN:-131072}
WORK=$BUILD/fuzz

mode=${1:-}
[ $# -gt 0 ] && shift

all_fuzzers() {
  sed -n 's/^zorn_fuzzer(\([a-z_0-9]*\) .*/\1/p' tests/fuzz/CMakeLists.txt
}

build() {
  export CCACHE_BASEDIR=$ROOT  # as the Makefile sets it
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZORN_FUZZ=ON -DZORN_TESTS=OFF \
    ${CMAKE_FLAGS:-} >/dev/null
  cmake --build "$BUILD" --target fuzzers -j "$JOBS"
}

# The environment of every harness: sanitizer reports end the run; the known foreign leak is
# suppressed.
run_env() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$ROOT/tests/lsan.supp \
    "$@"
}

# fuzz_one <name> <seconds> <log>: replays the seeds, then fuzzes; the status of libFuzzer.
fuzz_one() {
  local name=$1 seconds=$2 log=$3
  local bin=$BUILD/bin/fuzz_$name
  mkdir -p "$WORK/corpus/$name" "$WORK/crashes/$name" "tests/fuzz/corpus/$name" "$WORK/long/$name"
  local dict=()
  [ -f "tests/fuzz/$name.dict" ] && dict=(-dict="tests/fuzz/$name.dict")
  run_env "$bin" -max_len="$MAX_LEN" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 ${FUZZ_FLAGS:-} "${dict[@]}" -artifact_prefix="$WORK/crashes/$name/" \
    "$WORK/corpus/$name" "tests/fuzz/corpus/$name" "$WORK/long/$name" >"$log" 2>&1
}

report_crash() {
  local name=$1 log=$2
  echo "fuzz_$name: FAILED" >&2
  grep -E "^==[0-9]+==ERROR|runtime error|^SUMMARY|Test unit written to|deadly signal|ALARM|out-of-memory" "$log" \
    | head -n 12 >&2 || true
  local unit
  unit=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
  if [ -n "$unit" ]; then
    echo "reproducer: $unit  (replay: $BUILD/bin/fuzz_$name $unit)" >&2
  fi
  echo "full log: $log" >&2
}

prepare() {
  mkdir -p "$WORK/logs"
  rm -rf "$WORK/long"
  python3 tests/fuzz/long_seeds.py "$WORK/long"
}

case "$mode" in
  build)
    build
    ;;
  run|replay)
    if [ "$mode" = run ]; then seconds=${FUZZ_SECONDS:-60}; else seconds=${FUZZ_SECONDS:-5}; fi
    if [ "${FUZZ_SKIP_BUILD:-0}" != 1 ]; then build; fi
    prepare
    names=("$@")
    [ ${#names[@]} -eq 0 ] && mapfile -t names < <(all_fuzzers)
    passed=0 failed=0
    for name in "${names[@]}"; do
      log=$WORK/logs/$name.log
      start=$SECONDS
      if fuzz_one "$name" "$seconds" "$log"; then
        passed=$((passed + 1))
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
        echo "fuzz_$name: ok ($((SECONDS - start)) s, ${runs:-?} runs)"
      else
        failed=$((failed + 1))
        report_crash "$name" "$log"
        if [ "$mode" = run ]; then break; fi
      fi
    done
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    ;;
  *)
    sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
