#!/usr/bin/env bash
# Slow readers of large pages against the real programs of an install tree
# on loopback: over 100 articles of 100 KB each, two accounts registered
# through the pages hold 16 connections each to the database port, every
# one asking for the first 100-row page of their class, reading its
# answer slowly (READ_BPS bytes a second) and reconnecting 8 s after it
# asked (bench/slow_reader_flood's attack mode). Meanwhile four visitors
# read article fragments (GetArticle.html) and the administrator reads
# Articles.html through the web server (bench/slow_reader_load.py), and
# the administrator asks for a 20-row page and for the unpaged list on the
# database port (slow_reader_flood's admin mode). Then a knowledge base
# without the attack, for the same figures.
# A measurement, not a test: it never fails on a figure.
#
#   bench/slow_reader_bench.sh [seconds (40)] [install tree (build/release/stage)]
#       [bench build (build/bench)] [read bytes a second (16384)]
#
# The bench build folder is configured and slow_reader_flood built there
# (Release, -DQORV_BENCH=ON) when it is missing. QORV_SLOW_READER_CONFIG
# is added to the database server's SystemConfig.cfg ("\n" between lines).
# Aim: during the attack, visitors' article pages and the administrator's
# pages p50 under 1 s and p99 under 2 s.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-40}
stage=${2:-build/release/stage}
bench=${3:-build/bench}
read_bps=${4:-16384}

. bench/site_bench_lib.sh
need_flood_tools "$stage" "$bench" slow_reader_flood
use_work_folder
flood="$bench/bench/slow_reader_flood"

root="$work/site"
start_site "$root" "$stage" benchadmin benchweb
if [ -n "${QORV_SLOW_READER_CONFIG:-}" ]; then
  printf '%b\n' "$QORV_SLOW_READER_CONFIG" >>"$root/server/bin/SystemConfig.cfg"
  kill "$db_pid"
  wait "$db_pid" 2>/dev/null || true
  "$root/server/bin/TamselDbServer" 1 >/dev/null 2>&1 &
  db_pid=$!
  pids+=("$db_pid")
  wait_for_port "$db_port" "$db_pid" || { echo "the database server did not start again" >&2; exit 1; }
fi
register_visitor "$root" "$web_port" reader1 reader-pass-1
register_visitor "$root" "$web_port" reader2 reader-pass-2
read -r class ids < <("$flood" "$db_port" fill admin benchadmin 100 100000)

measure() {
  python3 bench/slow_reader_load.py "$web_port" admin benchadmin "$class" "$ids" "$seconds" &
  local pages=$!
  "$flood" "$db_port" admin "$class" "$seconds" admin benchadmin
  wait "$pages"
}

echo "== quiet: 100 articles of 100 KB, no attack"
measure
echo "== 2 accounts x 16 connections asking 100-row pages, reading $read_bps bytes a second, again after 8 s"
"$flood" "$db_port" attack "$class" "$((seconds + 4))" 16 "$read_bps" reader1 reader-pass-1 reader2 reader-pass-2 \
  >"$work/attack.txt" &
attack=$!
pids+=("$attack")
sleep 4
measure
wait "$attack" || true
echo "attackers: $(cat "$work/attack.txt")"
echo "database server's peak resident size: $(grep VmHWM /proc/"$db_pid"/status | awk '{print $2 / 1024 " MiB"}')"
