#!/usr/bin/env bash
# Tells what a fuzz target's inputs reach: builds the target with clang's
# source-based coverage (no sanitizers; the replay driver of the test build
# runs each input once) into its own folder, replays the corpus that
# scripts/fuzz.sh left and the target's seeds, and prints the coverage of
# every function of the given sources (regions, lines and branches run and
# missed). A tool for developers, not part of the tests or of CI.
#
#   scripts/fuzz_coverage.sh <target> <source file> [source file ...]
#
# Environment: QORV_FUZZ_BUILD, the fuzz build whose corpus is replayed
# (build-fuzz); QORV_FUZZ_COVERAGE_BUILD, the coverage build
# (build-fuzz-coverage); QORV_FUZZ_COVERAGE_FUNCTIONS, an extended regular
# expression: only the functions whose names match it are printed.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
# llvm-14 carries llvm-profdata and llvm-cov of the compiler's version.
qorv_install_packages clang llvm-14

if [ $# -lt 2 ]; then
  echo "usage: $0 <target> <source file> [source file ...]" >&2
  exit 2
fi
target=$1
shift
corpus=${QORV_FUZZ_BUILD:-build-fuzz}/corpus/$target
build=${QORV_FUZZ_COVERAGE_BUILD:-build-fuzz-coverage}
functions=${QORV_FUZZ_COVERAGE_FUNCTIONS:-.}

mkdir -p "$build"
flags="-fprofile-instr-generate -fcoverage-mapping"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQORV_TESTS=ON \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fprofile-instr-generate" >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)" --target "$target" >"$build/build.log" 2>&1 ||
  { tail -50 "$build/build.log"; exit 1; }

inputs=("fuzz/seeds/$target")
if [ -d "$corpus" ]; then inputs+=("$corpus"); fi
profile="$build/$target"
rm -f "$profile.profraw"
LLVM_PROFILE_FILE="$profile.profraw" "$build/fuzz/$target" "${inputs[@]}" >"$profile.replay.log" 2>&1 ||
  { tail -20 "$profile.replay.log"; exit 1; }
echo "$(tail -1 "$profile.replay.log") from ${inputs[*]}"
llvm-profdata-14 merge -sparse "$profile.profraw" -o "$profile.profdata"
llvm-cov-14 report "$build/fuzz/$target" -instr-profile="$profile.profdata" -show-functions \
  -Xdemangler=c++filt "$@" | grep -E "^(File|Name|-)|$functions"
