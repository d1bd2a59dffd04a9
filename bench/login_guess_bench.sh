#!/usr/bin/env bash
# Guessing at one account through the login page of the real programs on
# loopback (the TamselDbServer and TamselWebServer of the install tree),
# while the account's owner logs in and guests read the ask page
# (bench/login_guess_load.py does the traffic and prints the figures). Two
# runs, each on a site started afresh: guesses at the administrator, then
# at an ordinary visitor's account registered through the pages.
# A measurement, not a test: it never fails on a figure.
#
#   bench/login_guess_bench.sh [seconds (60)] [build folder (build/release)] [addresses (50)]
#                              [threads (100)] [accounts ("admin visitor")]
#
# The build folder is configured and built here (Release) when the
# programs are missing. Aims: a guess the account's budget refuses costs
# no password check; the owner in within 2 s; guests' pages p99 under 1 s.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${2:-build/release}
addresses=${3:-50}
threads=${4:-100}
accounts=${5:-admin visitor}

. scripts/packages.sh
qorv_install_packages curl

if [ ! -x "$build/stage/server/bin/TamselWebServer" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQORV_TESTS=OFF >/dev/null
  cmake --build "$build" -j4 >/dev/null
fi

. bench/site_bench_lib.sh
use_work_folder

admin_password=benchadmin
web_password=benchweb
visitor_password=visitor-pass-1

# One run on a site of its own: $1 its name, $2 the account guessed at
# ("admin" or "visitor": an account registered through the pages first).
run() {
  local name=$1 target=$2
  local root="$work/$name"
  local db_port web_port db_pid web_pid
  start_site "$root" "$build/stage" "$admin_password" "$web_password" || return 1

  local user=admin password=$admin_password
  if [ "$target" = visitor ]; then
    user=visitor1
    password=$visitor_password
    register_visitor "$root" "$web_port" "$user" "$password" || return 1
  fi
  echo "== $name: $seconds s of guesses at $user"
  python3 bench/login_guess_load.py "$web_port" "$db_pid" "$web_pid" "$user" "$password" \
    "$seconds" "$addresses" "$threads"
  kill "$web_pid" "$db_pid"
  wait "$web_pid" "$db_pid" 2>/dev/null || true
}

for account in $accounts; do
  run "$account" "$account"
done
