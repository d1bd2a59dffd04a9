#!/usr/bin/env bash
# Installs what the machine lacks, builds the whole tree with the
# sanitizers and runs every test. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/packages.sh
qorv_install_packages

build=${QORV_TEST_BUILD:-build/test}
mkdir -p "$build"
jobs=$(nproc)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQORV_SANITIZE=ON -DQORV_TESTS=ON -DQORV_WERROR=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
