#!/usr/bin/env bash
# Builds the whole tree with ThreadSanitizer and runs every test under it,
# looking for data races and deadlocks. Not part of CI (./test.sh is).
#
#   scripts/tsan.sh [rounds]     (default 1 round; QORV_TSAN_BUILD picks the folder)
#
# Every process writes its reports to a folder of its own for the run (the
# programs the tests start too, whose standard streams go to /dev/null).
# Exits non-zero when a test fails or any process reported anything. A test
# may take 900 s here (300 s in ./test.sh): ThreadSanitizer runs the
# compute-heavy tables (the packer against its reference, the rankers) five
# to ten times slower.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
qorv_install_packages

rounds=${1:-1}
build=${QORV_TSAN_BUILD:-build-tsan}
jobs=$(nproc)
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQORV_SANITIZE_THREAD=ON -DQORV_TESTS=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$jobs"

status=0
for ((round = 1; round <= rounds; ++round)); do
  reports=$(mktemp -d "${TMPDIR:-/tmp}/qorv-tsan.XXXXXX")
  echo "== ThreadSanitizer round $round of $rounds (reports in $reports)"
  if ! TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 log_path=$reports/report suppressions=$PWD/scripts/tsan.supp" \
      ctest --test-dir "$build" --output-on-failure -j 4 --timeout 900; then
    status=1
  fi
  if compgen -G "$reports/report.*" >/dev/null; then
    cat "$reports"/report.*
    echo "== round $round: ThreadSanitizer reported problems (see above)"
    status=1
  else
    echo "== round $round: no ThreadSanitizer reports"
    rmdir "$reports"
  fi
done
exit $status
