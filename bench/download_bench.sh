#!/usr/bin/env bash
# Whole-tree downloads through the download page of the real programs of
# an install tree on loopback: a knowledge base of ARTICLES short articles
# (stored through "upload_articles" by bench/slow_reader_flood's fill
# mode), then AT_ONCE downloads of the root class started together by the
# administrator (bench/download_page_load.py), each timed, with the file
# it got or the page's message; and the database server's peak resident
# size. A measurement, not a test: it never fails on a figure.
#
#   bench/download_bench.sh [articles (150000)] [at once (2)]
#       [install tree (build/release/stage)] [bench build (build/bench)]
#
# The bench build folder is configured and slow_reader_flood built there
# (Release, -DQORV_BENCH=ON) when it is missing. Aim: every download gets
# its file, however long it waits for the others.
set -euo pipefail
cd "$(dirname "$0")/.."
articles=${1:-150000}
at_once=${2:-2}
stage=${3:-build/release/stage}
bench=${4:-build/bench}

. bench/site_bench_lib.sh
need_flood_tools "$stage" "$bench" slow_reader_flood
use_work_folder

root="$work/site"
start_site "$root" "$stage" benchadmin benchweb
"$bench/bench/slow_reader_flood" "$db_port" fill admin benchadmin "$articles" 100 >/dev/null
echo "== $articles articles of 100 bytes: $at_once downloads of the whole tree at once through the page"
python3 bench/download_page_load.py "$web_port" admin benchadmin "$at_once"
echo "database server's peak resident size: $(grep VmHWM /proc/"$db_pid"/status | awk '{print $2 / 1024 " MiB"}')"
