#!/usr/bin/env bash
# The database port of the real programs on loopback flooded by thousands
# of connections opened again as the server closes them, while newcomers
# with a request and an administrator's logins through the web come
# (bench/reopen_flood_load.py does the traffic and prints the figures): how
# full the server keeps its queue of connections waiting to be accepted,
# and how long a newcomer waits in it. A measurement, not a test: it never
# fails on a figure.
#
#   bench/accept_queue_bench.sh [seconds (30)] [build folder (build/release)] [connections (5000)]
#
# The build folder is configured and built here (Release) when the
# programs are missing; any build's stage serves (a ThreadSanitizer build's
# shows the server at its slowest).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
build=${2:-build/release}
connections=${3:-5000}

. bench/site_bench_lib.sh
prepare_flood_bench "$build"

admin_password=benchadmin
start_site "$work/site" "$build/stage" "$admin_password" benchweb
echo "== $seconds s of $connections reopened connections to the database port (database server: process $db_pid)"
python3 bench/reopen_flood_load.py "$db_port" "$web_port" "$db_pid" "$seconds" "$connections" \
  "$admin_password"
