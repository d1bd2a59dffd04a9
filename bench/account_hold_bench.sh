#!/usr/bin/env bash
# One registered account holding the database port of the real programs of
# an install tree on loopback: a visitor's account, registered through the
# pages, opens as many connections to the database port as it can from one
# address (127.0.0.5) and logs each in, again as the server refuses or
# closes them (bench/db_login_flood's hold mode); then the web server is
# restarted, as after a crash or an update, and a visitor (127.0.0.250)
# asks a question and logs in every 0.5 s (bench/password_flood_load.py).
# A measurement, not a test: it never fails on a figure.
#
#   bench/account_hold_bench.sh [seconds (30)] [install tree (build/release/stage)]
#       [bench build (build/bench)] [connections (1024)]
#
# The bench build folder is configured and db_login_flood built there
# (Release, -DQORV_BENCH=ON) when it is missing. Aim: the visitor's
# questions at least 95 % within 1 s and its logins at least 90 % in
# within 1 s after the restart.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
stage=${2:-build/release/stage}
bench=${3:-build/bench}
connections=${4:-1024}

. bench/site_bench_lib.sh
need_flood_tools "$stage" "$bench"
use_work_folder

root="$work/site"
start_site "$root" "$stage" benchadmin benchweb
register_visitor "$root" "$web_port" visitor1 visitor-pass-1
register_visitor "$root" "$web_port" holder holder-pass-1
# The account takes every connection it can, and keeps them.
"$bench/bench/db_login_flood" "$db_port" hold holder holder-pass-1 127.0.0.5 "$connections" \
  "$((seconds + 25))" >"$work/hold.txt" &
flood=$!
pids+=("$flood")
sleep 10
kill "$web_pid"
wait "$web_pid" 2>/dev/null || true
"$root/server/bin/TamselWebServer" 2 >/dev/null 2>&1 &
web_pid=$!
pids+=("$web_pid")
wait_for_port "$web_port" "$web_pid" || { echo "the web server did not start again" >&2; exit 1; }
echo "== one account holding the database port from one address ($connections connections), the web server restarted"
python3 bench/password_flood_load.py quiet "$web_port" "$db_port" none visitor1 visitor-pass-1 "$seconds" |
  grep -v '^== \|^flood:'
wait "$flood" || true
echo "the account's connections: $(cat "$work/hold.txt")"
