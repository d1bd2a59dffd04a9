#!/usr/bin/env bash
# New visitors' forms and logged-in visitors on the real programs of an
# install tree while others make sessions in bulk, and across a restart of
# the web server (bench/session_flood_load.py does the traffic and prints
# the figures), each scenario on a site started afresh on loopback:
#   views     32 threads from 5 addresses viewing the ask page in pairs, a
#             new session each pair, for 40 s;
#   trickle   4 addresses holding 200 sessions each, then 5 new sessions
#             a second between them for 30 s;
#   logins    128 login posts a second, each from a new address, for 30 s;
#   accounts  140 accounts logged in 4 times each, every session from an
#             address of its own, while a logged-in visitor idles;
#   restart   20 new visitors' forms posted after a restart of the web
#             server;
#   spread    20,000 addresses making a session each (the memory left at
#             its default), then 20,000 against 4 MB of sessions.
# A measurement, not a test: it never fails on a figure.
#
#   bench/session_flood_bench.sh [install tree (build/release/stage)]
#       [scenarios ("views trickle logins accounts restart spread")]
#
# Aims: new visitors asking 3 s after loading the page during views
# answered at least 90 %; during logins new visitors' questions at least
# 95 % within 1 s and the returning owner's logins at least 90 % within
# 2 s; the idle visitor still logged in after accounts; fresh logins still
# logged in after 3 s of reading.
set -euo pipefail
cd "$(dirname "$0")/.."
stage=${1:-build/release/stage}
scenarios=${2:-views trickle logins accounts restart spread}
if [ ! -x "$stage/server/bin/TamselWebServer" ]; then
  echo "no install tree at $stage (build the release tree first)" >&2
  exit 1
fi
for scenario in $scenarios; do
  case $scenario in
    spread)
      python3 bench/session_flood_load.py "$stage" spread 20000
      python3 bench/session_flood_load.py "$stage" spread 20000 4
      ;;
    *) python3 bench/session_flood_load.py "$stage" "$scenario" ;;
  esac
done
