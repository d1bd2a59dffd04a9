#!/usr/bin/env bash
# The places where accounts logged in, against the real programs of an
# install tree on loopback (bench/login_places_load.py does the traffic and
# prints the figures; bench/db_login_flood sends the tries on the database
# port). Each scenario runs on a site started afresh, with a visitor's
# account registered through the pages:
#   db-kill          the database server killed and started again while the
#                    web server's account is guessed on the database port;
#   web-restart      the web server restarted while 50 connections from
#                    127.0.0.1 guess at its account;
#   change-password  password changes through the web while the account is
#                    guessed on the database port;
#   db-kill-names-N  the database server killed and started again while N
#                    threads send made-up names from new addresses (0: no
#                    flood, the yardstick): how long the web server's pool
#                    stays out after the new server's start;
#   new-users        new users logging in from the browser they registered
#                    in during a flood of made-up names from new addresses.
# A measurement, not a test: it never fails on a figure.
#
#   bench/login_places_bench.sh [seconds (60)] [install tree (build/release/stage)]
#       [bench build (build/bench)]
#       [scenarios ("db-kill web-restart change-password new-users")]
#
# Aims: from 15 s after the kill, visitors answered within 1 s at least
# 90 % and the returning owner in at least 90 %, each within 2 s; from
# 10 s after the web server's restart, visitors within 1 s at least 90 %
# and the administrator in at his first post; password changes at least
# 90 %, each within 2 s; new users from their browsers at least 90 %
# within 2 s.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
stage=${2:-build/release/stage}
bench=${3:-build/bench}
scenarios=${4:-db-kill web-restart change-password new-users}

. bench/site_bench_lib.sh
need_flood_tools "$stage" "$bench"
use_work_folder

bench_accounts

run() {
  local scenario=$1
  local root="$work/$scenario"
  local db_port web_port db_pid web_pid
  start_site "$root" "$stage" "$admin_password" "$web_password" || return 1
  register_visitor "$root" "$web_port" "$user" "$password" || return 1
  local who=$user secret=$password
  if [ "$scenario" = web-restart ]; then
    who=admin
    secret=$admin_password
  fi
  python3 bench/login_places_load.py "$scenario" "$root/server/bin" "$web_port" "$db_port" \
    "$db_pid" "$web_pid" "$bench/bench/db_login_flood" tamselweb "$who" "$secret" "$seconds"
  kill "$web_pid" "$db_pid" 2>/dev/null || true
  wait "$web_pid" "$db_pid" 2>/dev/null || true
}

for scenario in $scenarios; do
  run "$scenario"
done
