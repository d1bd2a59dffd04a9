#!/usr/bin/env bash
# Filling the web server's session table with logins while visitors who
# use the site idle (bench/session_table_load.py does the traffic and
# prints the figures), on the real programs of the install tree on
# loopback, each run on a site started afresh: 129 accounts from 26
# addresses logging in four times each (never using the sessions, then
# using each twice), and 43 logins a second from one address for 30 s.
# A measurement, not a test: it never fails on a figure.
#
#   bench/session_table_bench.sh [build folder (build/release)]
#
# The build folder is configured and built here (Release) when the
# programs are missing. Aim: every victim still logged in, and the visitor
# who logs in meanwhile kept logged in.
set -euo pipefail
cd "$(dirname "$0")/.."
stage=${1:-build/release}/stage
if [ ! -x "$stage/server/bin/TamselWebServer" ]; then
  cmake -S . -B "${1:-build/release}" -DCMAKE_BUILD_TYPE=Release -DQORV_TESTS=OFF >/dev/null
  cmake --build "${1:-build/release}" -j4 >/dev/null
fi
echo "== spread, logins never used"
python3 bench/session_table_load.py --stage "$stage" spread 129 26 4 0
echo "== spread, logins used twice"
python3 bench/session_table_load.py --stage "$stage" spread 129 26 4 2
echo "== one address, 43 logins a second"
python3 bench/session_table_load.py --stage "$stage" rate 129 26 43 30
