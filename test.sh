#!/usr/bin/env bash
# Installs what the machine lacks, builds the whole tree with the
# sanitizers and runs every test. Exits non-zero when anything fails.
#
# The programs users run are built too, with optimisation and without the
# sanitizers, in a folder of their own (only the two servers, the sample
# tool and what they load): the attacks on the real programs and the site's
# pages run against them as well, as the tests "Optimised.<test>" (a
# sanitizer build's programs are several times slower, and faults that show
# only at full speed passed every test before).
set -euo pipefail
cd "$(dirname "$0")"
. scripts/packages.sh
qorv_install_packages

build=${QORV_TEST_BUILD:-build/test}
optimised=${QORV_OPTIMISED_BUILD:-$build-optimised}
mkdir -p "$build" "$optimised"
jobs=$(nproc)
cmake -S . -B "$optimised" -DCMAKE_BUILD_TYPE=Release -DQORV_TESTS=OFF -DQORV_WERROR=ON \
  >"$optimised.configure.log" 2>&1 || { cat "$optimised.configure.log"; exit 1; }
cmake --build "$optimised" -j "$jobs" --target TamselDbServer TamselWebServer TamselSampleKb
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQORV_SANITIZE=ON -DQORV_TESTS=ON -DQORV_WERROR=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DQORV_OPTIMISED_STAGE="$(realpath "$optimised")/stage" \
  >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
