#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each of them for a while. A tool for
# developers, not part of the tests or of CI.
#
#   scripts/fuzz.sh [seconds per target (60)] [target ...]
#
# Every target is run by default (their names are the fuzz/fuzz_*.cpp
# files). Each one keeps its corpus in <build>/corpus/<target> (started
# from fuzz/seeds/<target>, with the words of fuzz/dicts/<target>.dict
# when there is one), its log in <build>/logs/<target>.log and any
# crashing, hanging or leaking input in <build>/artifacts/<target>/.
# Environment: QORV_FUZZ_BUILD, the build folder (build-fuzz);
# QORV_FUZZ_PARALLEL, how many targets run at once (half the cores);
# QORV_FUZZ_MAX_LEN, the longest input tried (16384 bytes: beyond the
# readers' 8 KiB line limits).
# Exits non-zero when a target found something.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
# libclang-rt-14-dev carries libFuzzer and the sanitizer run-times.
qorv_install_packages clang libclang-rt-14-dev

seconds=${1:-60}
shift || true
build=${QORV_FUZZ_BUILD:-build-fuzz}
parallel=${QORV_FUZZ_PARALLEL:-$(( ($(nproc) + 1) / 2 ))}
max_len=${QORV_FUZZ_MAX_LEN:-16384}

targets=("$@")
build_targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
  build_targets=(qorv_fuzz)
fi

mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQORV_SANITIZE=ON -DQORV_FUZZ=ON -DQORV_TESTS=OFF >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)" --target "${build_targets[@]}" >"$build/build.log" 2>&1 ||
  { tail -50 "$build/build.log"; exit 1; }

mkdir -p "$build/logs"
run_target() {
  local target=$1
  local corpus="$build/corpus/$target"
  local artifacts="$build/artifacts/$target/"
  local seeds=()
  local dict=()
  mkdir -p "$corpus" "$artifacts"
  if [ -d "fuzz/seeds/$target" ]; then seeds=("fuzz/seeds/$target"); fi
  if [ -f "fuzz/dicts/$target.dict" ]; then dict=(-dict="fuzz/dicts/$target.dict"); fi
  # -timeout: one input running longer than this many seconds is a hang.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
    -print_final_stats=1 -artifact_prefix="$artifacts" "${dict[@]}" "$corpus" "${seeds[@]}" \
    >"$build/logs/$target.log" 2>&1
}

echo "Fuzzing ${#targets[@]} targets for ${seconds}s each, $parallel at a time"
declare -A pids=()
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
    wait -n || true
  done
  run_target "$target" &
  pids[$target]=$!
done

failed=0
for target in "${targets[@]}"; do
  if wait "${pids[$target]}"; then
    echo "ok      $target ($(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$build/logs/$target.log" | awk '{print $2}') runs)"
  else
    failed=1
    echo "FAILED  $target: see $build/logs/$target.log and $build/artifacts/$target/"
  fi
done
exit $failed
