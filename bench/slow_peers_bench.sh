#!/usr/bin/env bash
# Slow bodies and slow readers against the web server of the real programs
# on loopback, while visitors read the ask page
# (bench/slow_peers_load.py does the traffic and prints the figures): the
# web server's threads, and the visitors' pages. A measurement, not a
# test: it never fails on a figure.
#
#   bench/slow_peers_bench.sh [seconds (20)] [build folder (build/release)] [each kind (300)]
#
# The build folder is configured and built here (Release) when the
# programs are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build=${2:-build/release}
each=${3:-300}

. bench/site_bench_lib.sh
prepare_flood_bench "$build"

start_site "$work/site" "$build/stage" benchadmin benchweb
head -c $((3 * 1024 * 1024)) /dev/zero | tr '\0' b >"$work/site/TamselWWW/big.bin"
echo "== $seconds s of $each slow bodies and $each slow readers"
python3 bench/slow_peers_load.py "$web_port" "$web_pid" "$seconds" "$each"
