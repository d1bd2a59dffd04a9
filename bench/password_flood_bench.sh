#!/usr/bin/env bash
# Password tries that flood the real programs of an install tree on
# loopback, while a visitor asks and logs in every 0.5 s and an account's
# owner comes back with a typo (bench/password_flood_load.py does the
# traffic and prints the figures; bench/db_login_flood sends the tries on
# the database port). Each scenario runs on a site started afresh, with a
# visitor's account registered through the pages:
#   names-db   128 connections of the web server's own address sending
#              "login" with made-up names to the database port;
#   names-web  128 posts of the login page at once, each from a new
#              address with a made-up name;
#   guess-db   guesses at the visitor's account on the database port from
#              64 fixed addresses and from a new address every try;
#   guess-web  the same through the login page.
# A measurement, not a test: it never fails on a figure.
#
#   bench/password_flood_bench.sh [seconds (30; the guess scenarios 90)]
#       [install tree (build/release/stage)] [bench build (build/bench)]
#       [scenarios ("names-db names-web guess-db guess-web")]
#
# The bench build folder is configured and db_login_flood built there
# (Release, -DQORV_BENCH=ON) when it is missing. Aims: the visitor's
# questions at least 95 % within 1 s and its logins at least 90 % in
# within 1 s during the names floods; the owner in at least 90 % of tries,
# each within 2 s, and at most 120 checked guesses a minute during the
# guess floods.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-}
stage=${2:-build/release/stage}
bench=${3:-build/bench}
scenarios=${4:-names-db names-web guess-db guess-web}

. bench/site_bench_lib.sh
need_flood_tools "$stage" "$bench"
use_work_folder

bench_accounts

run() {
  local scenario=$1 length=$2
  local root="$work/$scenario"
  local db_port web_port db_pid web_pid
  start_site "$root" "$stage" "$admin_password" "$web_password" || return 1
  register_visitor "$root" "$web_port" "$user" "$password" || return 1
  python3 bench/password_flood_load.py "$scenario" "$web_port" "$db_port" \
    "$bench/bench/db_login_flood" "$user" "$password" "$length"
  kill "$web_pid" "$db_pid"
  wait "$web_pid" "$db_pid" 2>/dev/null || true
}

for scenario in $scenarios; do
  case $scenario in
    guess-*) run "$scenario" "${seconds:-90}" ;;
    *) run "$scenario" "${seconds:-30}" ;;
  esac
done
