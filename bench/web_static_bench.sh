#!/usr/bin/env bash
# Load test of the web server's HTTP server against nginx, in one run:
# wrk at 64 connections for a few seconds on
#   1. a 4 KB static file served by web_bench_server,
#   2. the same 4 KB file served by nginx (started here on another loopback
#      port with a generated configuration that has this server's
#      keep-alive settings: idle connections kept 180 s with "timeout=15"
#      announced, at most 10,000 requests a connection; and, as this server
#      sends files, with sendfile on),
#   3. a small template page filled on every request by web_bench_server,
# each as plain HTTP/1.1 clients (connections kept) and with "Connection:
# close" (a new connection per request). The project and nginx runs take
# turns, round after round, so both meet the same load on a shared
# machine; the medians and their ratio are printed, with the CPU time each
# server spent per request (its processes' user and system time over the
# run), which a busy machine disturbs less than the rate.
# A measurement, not a test: it never fails on a figure.
#
#   bench/web_static_bench.sh [seconds (5)] [build folder (build/bench)] [rounds (3)]
#
# QORV_BENCH_KEEPALIVE_HEADER=1 makes the kept runs send "Connection:
# Keep-Alive" (for a build from before HTTP/1.1 connections were kept by
# default).
#
# The build folder is configured and built here (Release, QORV_BENCH=ON)
# when web_bench_server is missing. Aim: static files at least 0.8 of
# nginx's rate with connections kept.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
build=${2:-build/bench}
rounds=${3:-3}
connections=64
threads=4
# This server's keep-alive settings, given to nginx too.
keepalive_idle=180s
keepalive_announced=15
keepalive_requests=10000

. scripts/packages.sh
qorv_install_packages wrk nginx curl

if [ ! -x "$build/bench/web_bench_server" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQORV_BENCH=ON -DQORV_TESTS=OFF >/dev/null
  cmake --build "$build" -j4 --target web_bench_server >/dev/null
fi

work=$(mktemp -d)
server_pid=
nginx_started=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_started" ]; then nginx -c "$work/nginx.conf" -p "$work" -s stop 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The served folder: a 4 KB file, a template, the content types.
mkdir -p "$work/site" "$work/logs"
head -c 4096 /dev/urandom | base64 -w 64 | head -c 4096 > "$work/site/file4k.txt"
cat > "$work/site/Bench.html" <<'HTML'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title><%title%></title></head>
<body><nav><%nav_urls%></nav><h1><%title%></h1><p><%msg%></p>
<p>问答机器人</p></body></html>
HTML
cp data/server/ContentTypes.txt "$work/site/"
# nginx workers may run as another user.
chmod -R a+rX "$work"

# The server once it listens; started again on another port when it ends
# first (another program took the port between free_port and its bind).
for _ in 1 2 3 4 5; do
  port=$(free_port)
  "$build/bench/web_bench_server" "$port" "$work/site" "$build/stage/server/dlls" > "$work/server.out" 2>&1 &
  server_pid=$!
  while kill -0 "$server_pid" 2>/dev/null && ! grep -q listening "$work/server.out"; do
    sleep 0.05
  done
  grep -q listening "$work/server.out" && break
  wait "$server_pid" 2>/dev/null || true
  server_pid=
done
[ -n "$server_pid" ] || { cat "$work/server.out" >&2; exit 1; }

# nginx ends with an error when it cannot bind: then another port.
for _ in 1 2 3 4 5; do
nginx_port=$(free_port)
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  # This server sends a file's bytes with sendfile(2): so does nginx.
  sendfile on;
  client_body_temp_path $work/tmp_body;
  proxy_temp_path $work/tmp_proxy;
  fastcgi_temp_path $work/tmp_fastcgi;
  uwsgi_temp_path $work/tmp_uwsgi;
  scgi_temp_path $work/tmp_scgi;
  keepalive_timeout $keepalive_idle $keepalive_announced;
  keepalive_requests $keepalive_requests;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/site;
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" 2>>"$work/nginx.err" && { nginx_started=1; break; }
done
[ -n "$nginx_started" ] || { cat "$work/nginx.err" >&2; exit 1; }
# nginx is ready when its pid file is written (it listens before that).
for _ in $(seq 300); do
  [ -s "$work/nginx.pid" ] && break
  sleep 0.1
done

curl -fsS -o /dev/null "http://127.0.0.1:$port/file4k.txt"
curl -fsS -o /dev/null "http://127.0.0.1:$port/Bench.html"
curl -fsS -o /dev/null "http://127.0.0.1:$nginx_port/file4k.txt"

# CPU clock ticks (user and system) spent so far by the processes.
cpu_ticks() {
  local total=0 pid t
  for pid in "$@"; do
    t=$(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)
    total=$((total + t))
  done
  echo "$total"
}
server_pids() { echo "$server_pid"; }
nginx_pids() { local master; master=$(cat "$work/nginx.pid"); echo "$master" $(pgrep -P "$master"); }
ticks_per_second=$(getconf CLK_TCK)

# Requests/s, the 99th percentile in milliseconds and the microseconds of
# the server's CPU per request of one wrk run; the first argument names
# the server's processes (server_pids or nginx_pids), extra arguments go to
# wrk (a header).
run() {
  local pids=$1 url=$2
  shift 2
  local out before after
  before=$(cpu_ticks $($pids))
  out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$@" "$url")
  after=$(cpu_ticks $($pids))
  local rps p99 requests cpu
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  cpu=$(awk -v t=$((after - before)) -v hz="$ticks_per_second" -v n="$requests" \
    'BEGIN { if (n > 0) printf "%.1f", t / hz * 1e6 / n; else print 0 }')
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  # wrk prints latencies with their unit (us, ms, s): in milliseconds.
  p99=$(awk -v v="$p99" 'BEGIN {
    n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000;
    printf "%.2f", n }')
  echo "$rps $p99 $cpu"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A rps p99 cpu
for mode in kept close; do
  header=()
  if [ "$mode" = close ]; then header=(-H 'Connection: close'); fi
  if [ "$mode" = kept ] && [ "${QORV_BENCH_KEEPALIVE_HEADER:-0}" = 1 ]; then
    header=(-H 'Connection: Keep-Alive')
  fi
  for round in $(seq "$rounds"); do
    read -r r p c < <(run server_pids "http://127.0.0.1:$port/file4k.txt" "${header[@]}")
    rps[static,$mode]+="$r "; p99[static,$mode]+="$p "; cpu[static,$mode]+="$c "
    read -r r p c < <(run nginx_pids "http://127.0.0.1:$nginx_port/file4k.txt" "${header[@]}")
    rps[nginx,$mode]+="$r "; p99[nginx,$mode]+="$p "; cpu[nginx,$mode]+="$c "
    if [ "$mode" = kept ]; then
      read -r r p c < <(run server_pids "http://127.0.0.1:$port/Bench.html" "${header[@]}")
      rps[page,$mode]+="$r "; p99[page,$mode]+="$p "; cpu[page,$mode]+="$c "
    fi
  done
done

m() { tr ' ' '\n' <<<"$1" | grep -v '^$' | median; }
row() {
  printf '  %-36s %12s %9s %12s   %s\n' "$1" "$(m "${rps[$2]}")" "$(m "${p99[$2]}")" "$(m "${cpu[$2]}")" "${rps[$2]}"
}

echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
printf '%-38s %12s %9s %12s   %s\n' "wrk -c$connections -t$threads ${seconds}s, median of $rounds" "requests/s" "p99 ms" "CPU us/req" "rounds (requests/s)"
for mode in kept close; do
  label="connections kept"
  if [ "$mode" = close ]; then label="a new connection per request"; fi
  echo "$label:"
  row "static 4 KB (this server)" "static,$mode"
  row "static 4 KB (nginx, yardstick)" "nginx,$mode"
  if [ "$mode" = kept ]; then
    row "filled template (this server)" "page,$mode"
  fi
  awk -v a="$(m "${rps[static,$mode]}")" -v b="$(m "${rps[nginx,$mode]}")" \
    -v ca="$(m "${cpu[static,$mode]}")" -v cb="$(m "${cpu[nginx,$mode]}")" -v l="$label" \
    'BEGIN { if (b > 0) printf "  ratio static / nginx, %s: rate %.2f (aim with connections kept: at least 0.80), CPU per request %.2fx nginx\n", l, a / b, (cb > 0 ? ca / cb : 0) }'
done
