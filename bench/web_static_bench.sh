#!/usr/bin/env bash
# Load test of the web server's HTTP server against nginx, in one run:
# wrk at 64 connections for a few seconds on
#   1. a 4 KB static file served by web_bench_server,
#   2. a small template page filled on every request by web_bench_server,
#   3. the same 4 KB file served by nginx (started here on another loopback
#      port with a generated configuration),
# then requests/s, the 99th percentile of latency and the ratio of 1 to 3.
# A measurement, not a test: it never fails on a figure.
#
#   bench/web_static_bench.sh [seconds (5)] [build folder (build/bench)]
#
# The build folder is configured and built here (Release, QORV_BENCH=ON)
# when web_bench_server is missing. Aim: static files at least half of
# nginx's rate.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
build=${2:-build/bench}
connections=64
threads=4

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

port=$(free_port)
"$build/bench/web_bench_server" "$port" "$work/site" "$build/stage/server/dlls" > "$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q listening "$work/server.out" 2>/dev/null && break
  sleep 0.05
done

nginx_port=$(free_port)
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp_body;
  proxy_temp_path $work/tmp_proxy;
  fastcgi_temp_path $work/tmp_fastcgi;
  uwsgi_temp_path $work/tmp_uwsgi;
  scgi_temp_path $work/tmp_scgi;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/site;
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"
nginx_started=1
sleep 0.3

curl -fsS -o /dev/null "http://127.0.0.1:$port/file4k.txt"
curl -fsS -o /dev/null "http://127.0.0.1:$port/Bench.html"
curl -fsS -o /dev/null "http://127.0.0.1:$nginx_port/file4k.txt"

# Requests/s and the 99th percentile in milliseconds of one wrk run. Both
# servers are asked to keep the connection ("Connection: Keep-Alive" is
# what keeps a connection to this server open).
run() {
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency \
    -H 'Connection: Keep-Alive' "$1")
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  # wrk prints latencies with their unit (us, ms, s): in milliseconds.
  p99=$(awk -v v="$p99" 'BEGIN {
    n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000;
    printf "%.2f", n }')
  echo "$rps $p99"
}

read -r static_rps static_p99 < <(run "http://127.0.0.1:$port/file4k.txt")
read -r page_rps page_p99 < <(run "http://127.0.0.1:$port/Bench.html")
read -r nginx_rps nginx_p99 < <(run "http://127.0.0.1:$nginx_port/file4k.txt")

printf '%-34s %12s %10s\n' "wrk -c$connections -t$threads ${seconds}s" "requests/s" "p99 ms"
printf '%-34s %12s %10s\n' "static 4 KB (this server)" "$static_rps" "$static_p99"
printf '%-34s %12s %10s\n' "filled template (this server)" "$page_rps" "$page_p99"
printf '%-34s %12s %10s\n' "static 4 KB (nginx, yardstick)" "$nginx_rps" "$nginx_p99"
awk -v a="$static_rps" -v b="$nginx_rps" 'BEGIN { if (b > 0) printf "ratio static / nginx: %.2f (aim: at least 0.50)\n", a / b }'
