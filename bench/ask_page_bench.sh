#!/usr/bin/env bash
# The ask page end to end through the real programs on loopback: the
# TamselDbServer and TamselWebServer of the install tree, visitors posting
# questions to "Index.html" with wrk (64 connections, each its own visitor:
# a session cookie and its form token), every answer page checked for the
# text that only the right answer holds. Two knowledge bases, one after the
# other: the sample one (the robot Robby and its questions) and one of
# 100,000 generated articles (bench/ask_bench_kb.cpp; the questions are
# article titles). Printed for each: answers a second, p50, p99 and the
# answers that were wrong; beside them, from the same run, the yardsticks:
#   nginx serving the same answer page's bytes (the cost of HTTP alone),
#   a plain durable SQLite insert per question, 64 threads (the floor of
#   one sync of the disk per question),
# and the ratios. A measurement, not a test: it never fails on a figure.
#
#   bench/ask_page_bench.sh [seconds (30)] [build folder (build/bench)] [articles (100000)]
#
# The build folder is configured and built here (Release, QORV_BENCH=ON)
# when the programs are missing. Aims: at least 2,000 answers a second with
# p99 under 50 ms over 100,000 articles.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
build=${2:-build/bench}
articles=${3:-100000}
connections=64

. scripts/packages.sh
qorv_install_packages wrk nginx curl

if [ ! -x "$build/stage/server/bin/TamselWebServer" ] || [ ! -x "$build/bench/ask_bench_kb" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQORV_BENCH=ON -DQORV_TESTS=OFF >/dev/null
  cmake --build "$build" -j4 >/dev/null
fi

work=$(mktemp -d)
pids=()
nginx_started=
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  if [ -n "$nginx_started" ]; then nginx -c "$work/nginx.conf" -p "$work" -s stop 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
digest() {
  local n=${#1}
  printf '%s' "$((n % 3))$1$((n % 5))" | md5sum | cut -d' ' -f1
}
# Until the process $2 listens on the port $1 (0), or has ended (1).
wait_for_port() {
  while kill -0 "$2" 2>/dev/null; do
    ss -Hltnp "sport = :$1" 2>/dev/null | grep -q "pid=$2," && return 0
    sleep 0.1
  done
  return 1
}
# Starts server $2 (entry $3) of the program folder $1 on its port $4; when
# it ends without listening (another program took the port), writes the
# list again with a new port and starts it again. The port in use, or
# nothing when it did not start.
start_server() {
  local bin=$1 name=$2 entry=$3 port=$4
  for _ in 1 2 3 4 5; do
    "$bin/$name" "$entry" >/dev/null 2>&1 &
    pids+=($!)
    if wait_for_port "$port" "$!"; then echo "$port"; return 0; fi
    port=$(free_port)
    if [ "$entry" = 1 ]; then db_port=$port; else web_port=$port; fi
    "$bin/TamselSampleKb" servers "$bin/Servers.xml" "$db_port" "$web_port" \
      "$(digest $web_password)" >/dev/null
  done
  return 1
}
# Milliseconds of a wrk latency ("812.00us", "3.5ms", "1.2s").
millis() {
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0;
    else if (v ~ /s$/) n *= 1000; printf "%.2f", n }'
}

# The wrk script: thread i is visitor i (one connection each), asking the
# questions in turn from its own place in the list; an answer page that
# lacks the expected text counts as wrong.
cat > "$work/ask.lua" <<'LUA'
local visitors = dofile(os.getenv("ASK_VISITORS"))
local questions = dofile(os.getenv("ASK_QUESTIONS"))
local count = 0
threads_of = {}
function setup(thread)
  count = count + 1
  thread:set("id", count)
  table.insert(threads_of, thread)
end
function init(args)
  me = visitors[(id - 1) % #visitors + 1]
  next_question = (id * 7919) % #questions
  wrong = 0
  answered = 0
end
local function encode(s)
  return (s:gsub("[^%w%-_%.~]", function(c) return string.format("%%%02X", string.byte(c)) end))
end
function request()
  next_question = next_question % #questions + 1
  local q = questions[next_question]
  expected = q[2]
  local body = "txtAsk=" .. encode(q[1]) .. "&robot=robby&__qorv_token=" .. me.token
  return wrk.format("POST", "/Index.html", {
    ["Cookie"] = "__QORV_SID=" .. me.sid,
    ["Content-Type"] = "application/x-www-form-urlencoded",
    ["Connection"] = "Keep-Alive" }, body)
end
function response(status, headers, body)
  answered = answered + 1
  if status ~= 200 or not body:find(expected, 1, true) then
    wrong = wrong + 1
    if wrong == 1 then
      local f = io.open(os.getenv("ASK_WRONG"), "w")
      if f then f:write(expected .. "\n" .. status .. "\n" .. body); f:close() end
    end
  end
end
function done(summary, latency, requests)
  local wrong_all, answered_all = 0, 0
  for _, t in ipairs(threads_of) do
    wrong_all = wrong_all + t:get("wrong")
    answered_all = answered_all + t:get("answered")
  end
  io.write(string.format("checked %d wrong %d\n", answered_all, wrong_all))
end
LUA

# The durable-insert floor: one transaction a question, synchronous FULL,
# write-ahead log, 64 threads, for the seconds.
cat > "$work/insert_floor.py" <<'PY'
import sqlite3, sys, threading, time
path, seconds, threads = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
c = sqlite3.connect(path, isolation_level=None)
c.execute("PRAGMA journal_mode=WAL")
c.execute("CREATE TABLE IF NOT EXISTS talks(id INTEGER PRIMARY KEY, content TEXT)")
c.close()
done = [0] * threads
def work(i):
    con = sqlite3.connect(path, isolation_level=None, timeout=60, check_same_thread=False)
    con.execute("PRAGMA synchronous=FULL")
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        con.execute("INSERT INTO talks(content) VALUES(?)", ("a question",))
        done[i] += 1
ts = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
for t in ts: t.start()
for t in ts: t.join()
print(f"{sum(done) / seconds:.1f}")
PY

# Runs one knowledge base: $1 its name, $2 the number of generated
# articles (0: the sample's questions).
run_kb() {
  local name=$1 generated=$2
  local root="$work/$name"
  mkdir -p "$root"
  cp -a "$build/stage/." "$root/"
  rm -f "$root/server/bin/SampleKb.rbtdb" "$root/server/bin/Servers.xml"
  local bin="$root/server/bin"
  local db_port web_port admin_password=benchadmin web_password=benchweb
  db_port=$(free_port)
  web_port=$(free_port)
  "$bin/TamselSampleKb" create "$bin/SampleKb.rbtdb" "$(digest $admin_password)" \
    "$(digest $web_password)" >/dev/null
  "$bin/TamselSampleKb" servers "$bin/Servers.xml" "$db_port" "$web_port" \
    "$(digest $web_password)" >/dev/null
  printf 'DbServerListenAddress=127.0.0.1\nWebServerListenAddress=127.0.0.1\n' >"$bin/SystemConfig.cfg"
  if [ "$generated" -gt 0 ]; then
    echo "generating $generated articles..." >&2
    "$build/bench/ask_bench_kb" "$bin/SampleKb.rbtdb" "$generated" "$root/questions.tsv" 2000
  fi
  start_server "$bin" TamselDbServer 1 "$db_port" >"$root/db_port" ||
    { echo "the database server did not start" >&2; return 1; }
  db_port=$(cat "$root/db_port")
  if [ "$generated" -eq 0 ]; then
    "$bin/TamselSampleKb" fill "127.0.0.1:$db_port" "$(digest $admin_password)" \
      "$bin/SampleAnswers.txt" >/dev/null
    # Question, then a piece of its answer's text that the page shows as
    # it stands (up to the first markup or quote).
    python3 - "$bin/SampleAnswers.txt" "$root/questions.tsv" <<'PY'
import re, sys
lines = open(sys.argv[1], encoding="utf-8-sig").read().splitlines()
out = open(sys.argv[2], "w", encoding="utf-8")
question = None
for line in lines:
    if line.startswith("Q:") or line.startswith("Q："):
        question = line[2:].strip()
    elif (line.startswith("A:") or line.startswith("A：")) and question:
        piece = re.split(r"[<'&\"]", line[2:].strip())[0][:24].strip()
        if len(piece) >= 6:
            out.write(f"{question}\t{piece}\n")
        question = None
PY
  fi
  start_server "$bin" TamselWebServer 2 "$web_port" >"$root/web_port" ||
    { echo "the web server did not start" >&2; return 1; }
  web_port=$(cat "$root/web_port")

  # The visitors: a session and its form token each.
  local visitors="$root/visitors.lua"
  echo "return {" >"$visitors"
  for i in $(seq $connections); do
    local page sid token
    page=$(curl -fsS -D "$root/headers" "http://127.0.0.1:$web_port/Index.html")
    sid=$(grep -io '__QORV_SID=[^;]*' "$root/headers" | head -1 | cut -d= -f2)
    token=$(grep -o 'name="__qorv_token" value="[^"]*"' <<<"$page" | head -1 | sed 's/.*value="//; s/"$//')
    echo "{sid=\"$sid\", token=\"$token\"}," >>"$visitors"
  done
  echo "}" >>"$visitors"
  python3 - "$root/questions.tsv" "$root/questions.lua" <<'PY'
import sys
out = open(sys.argv[2], "w", encoding="utf-8")
out.write("return {\n")
for line in open(sys.argv[1], encoding="utf-8"):
    q, a = line.rstrip("\n").split("\t")
    out.write("{%s, %s},\n" % tuple('"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"' for s in (q, a)))
out.write("}\n")
PY
  # One answer page, as nginx serves it.
  local first_q
  first_q=$(head -1 "$root/questions.tsv" | cut -f1)
  mkdir -p "$work/site"
  curl -fsS -o "$work/site/$name.html" -b "__QORV_SID=$(sed -n 2p "$visitors" | sed 's/.*sid="//; s/".*//')" \
    --data-urlencode "txtAsk=$first_q" --data "robot=robby" \
    --data "__qorv_token=$(sed -n 2p "$visitors" | sed 's/.*token="//; s/".*//')" \
    "http://127.0.0.1:$web_port/Index.html"

  local out
  out=$(ASK_VISITORS="$visitors" ASK_QUESTIONS="$root/questions.lua" ASK_WRONG="$root/wrong.html" \
    wrk -t$connections -c$connections -d"${seconds}s" --latency -s "$work/ask.lua" \
    "http://127.0.0.1:$web_port/Index.html")
  local rps p50 p99 checked wrong
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(millis "$(awk '$1 == "50%" {print $2}' <<<"$out")")
  p99=$(millis "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  checked=$(awk '/^checked/ {print $2}' <<<"$out")
  wrong=$(awk '/^checked/ {print $4}' <<<"$out")
  results+=("$name $rps $p50 $p99 $checked $wrong $(stat -c %s "$work/site/$name.html")")
  if [ "${wrong:-0}" != 0 ] && [ -f "$root/wrong.html" ]; then
    cp "$root/wrong.html" "$build/ask-bench-$name-wrong.html" 2>/dev/null || true
  fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  pids=()
}

results=()
run_kb sample 0
run_kb generated "$articles"

# nginx serving the answer pages' bytes.
chmod -R a+rX "$work"
# nginx ends with an error when it cannot bind: then another port.
for _ in 1 2 3 4 5; do
nginx_port=$(free_port)
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp_body;
  proxy_temp_path $work/tmp_proxy;
  fastcgi_temp_path $work/tmp_fastcgi;
  uwsgi_temp_path $work/tmp_uwsgi;
  scgi_temp_path $work/tmp_scgi;
  keepalive_requests 100000;
  server { listen 127.0.0.1:$nginx_port; root $work/site; }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" 2>>"$work/nginx.err" && { nginx_started=1; break; }
done
[ -n "$nginx_started" ] || { cat "$work/nginx.err" >&2; exit 1; }
floor=$(python3 "$work/insert_floor.py" "$work/floor.db" "$(( seconds < 10 ? seconds : 10 ))" $connections)

printf '%-44s %10s %8s %8s %9s %6s\n' "wrk -c$connections ${seconds}s, POST Index.html" "answers/s" "p50 ms" "p99 ms" "checked" "wrong"
for line in "${results[@]}"; do
  read -r name rps p50 p99 checked wrong bytes <<<"$line"
  printf '%-44s %10s %8s %8s %9s %6s\n' "ask page, $name knowledge base" "$rps" "$p50" "$p99" "$checked" "$wrong"
  nginx_out=$(wrk -t8 -c$connections -d"$(( seconds < 10 ? seconds : 10 ))s" --latency \
    -H 'Connection: Keep-Alive' "http://127.0.0.1:$nginx_port/$name.html")
  n_rps=$(awk '/Requests\/sec/ {print $2}' <<<"$nginx_out")
  n_p99=$(millis "$(awk '$1 == "99%" {print $2}' <<<"$nginx_out")")
  printf '%-44s %10s %8s %8s\n' "  nginx, the same page ($bytes bytes)" "$n_rps" "" "$n_p99"
  awk -v a="$rps" -v b="$n_rps" -v f="$floor" 'BEGIN {
    printf "  ratio to nginx %.4f; to the durable-insert floor (%.0f/s, 64 threads) %.2f\n",
      a / b, f, a / f }'
done
