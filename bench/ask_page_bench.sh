#!/usr/bin/env bash
# The ask page end to end through the real programs on loopback: the
# TamselDbServer and TamselWebServer of the install tree, visitors posting
# questions to "Index.html" with wrk (64 threads and 64 connections, each
# its own visitor: a session cookie and its form token), the latest answer
# of every answer page checked for the text that only the right answer
# holds, as a whole word ("ref50" is not found in "ref500"), or, when the
# answer lists articles, for the right article first. Two knowledge bases, one after the
# other: the sample one (the robot Robby and its questions) and one of
# 100,000 generated articles (bench/ask_bench_kb.cpp; one question an
# article, each visitor asking its own stretch of them; half the questions
# are article titles as they stand, half titles reworded as visitors write
# them: words in another order, a word left out, singular for plural, lower
# case). Beside the ask page, in the same run, the yardsticks:
#   nginx serving the same answer pages' bytes (the cost of HTTP alone):
#   16 answer pages as a visitor is shown them after a round, asked for
#   in turn by wrk with the same threads and connections,
#   the durable-insert floor (bench/insert_floor.cpp): a talk row a
#   question into a file with the talks' schema and indexes, synchronous
#   FULL, 64 threads through one writer connection with the database
#   server's group commit (the floor of a question's durable write with
#   the server's way of committing; its own seconds, at most 10).
# The sides take turns, round after round (3 rounds unless told): the ask
# page, then nginx, then the insert floor; before the first round the ask
# page is warmed up for up to 10 seconds with questions of its own (not
# counted: a site that has run a while has its keyword cache filled).
# Printed for each knowledge base: the medians of the rounds (answers a
# second, p50, p99), the answers checked and the wrong ones (by kind of
# question), the same for nginx, and the ratios (the median of the rounds' ratios, and each round's). A
# measurement, not a test: it never fails on a figure.
#
#   bench/ask_page_bench.sh [seconds (30)] [build folder (build/bench)] [articles (100000)] [rounds (3)]
#
# The build folder is configured and built here (Release, QORV_BENCH=ON)
# when the programs are missing. Aims: at least 2,000 answers a second with
# p99 under 100 ms over 100,000 articles.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
build=${2:-build/bench}
articles=${3:-100000}
rounds=${4:-3}
connections=64
floor_seconds=$(( seconds < 10 ? seconds : 10 ))
nginx_pages=16

. scripts/packages.sh
qorv_install_packages wrk nginx curl

if [ ! -x "$build/stage/server/bin/TamselWebServer" ] || [ ! -x "$build/bench/ask_bench_kb" ] ||
   [ ! -x "$build/bench/insert_floor" ]; then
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
# questions in turn from its own place in the list. The latest answer of
# the page (the page shows the visitor's talks, the latest last) is right
# when it shows the expected text as a whole word (no letter or digit just
# before or after it): the expected article's text; or, for an answer that
# lists articles (their titles, best first), when the first title ends
# with the expected article's title word. Anything else counts as wrong.
# Counted per kind of question (exact, order, drop, number, lower), with
# the list answers.
cat > "$work/ask.lua" <<'LUA'
local visitors = dofile(os.getenv("ASK_VISITORS"))
local kinds = {"exact", "order", "drop", "number", "lower"}
local count = 0
threads_of = {}
function setup(thread)
  count = count + 1
  thread:set("id", count)
  table.insert(threads_of, thread)
end
local function count_questions()
  local total = 0
  for _ in io.lines(os.getenv("ASK_QUESTIONS")) do
    total = total + 1
  end
  return total
end
-- The fields of the questions file's lines from the first (0 on) for
-- count lines, going round to its start; the file holds total lines.
local function read_questions(first, count, total)
  local lines = {}
  local at = 0
  for line in io.lines(os.getenv("ASK_QUESTIONS")) do
    local place = (at - first) % total
    if place < count then
      local fields = {}
      for field in (line .. "\t"):gmatch("([^\t]*)\t") do
        fields[#fields + 1] = field
      end
      lines[place + 1] = fields
    end
    at = at + 1
  end
  return lines
end
function init(args)
  me = visitors[(id - 1) % #visitors + 1]
  -- Each visitor its own stretch of the questions (each round a third of
  -- a stretch on), when there are enough for that; it keeps only those.
  local round = tonumber(os.getenv("ASK_ROUND") or "0")
  local total = count_questions()
  local stretch = math.floor(total / #visitors)
  if stretch > 0 then
    questions = read_questions(((id - 1) * stretch + round * math.floor(stretch / 3)) % total,
      stretch, total)
    next_question = 0
  else
    questions = read_questions(0, total, total)
    next_question = (id * 7919 + round * 331) % #questions
  end
  wrong = 0
  answered = 0
  lists = 0
  for _, kind in ipairs(kinds) do
    _G["asked_" .. kind] = 0
    _G["wrong_" .. kind] = 0
  end
end
-- Whether the text stands in the page as a whole: an occurrence whose
-- neighbours are no letter or digit where the text itself begins or ends
-- with one.
local function holds_whole(page, text)
  local starts_word = text:find("^%w") ~= nil
  local ends_word = text:find("%w$") ~= nil
  local from = 1
  while true do
    local first, last = page:find(text, from, true)
    if not first then
      return false
    end
    local before = first > 1 and page:sub(first - 1, first - 1) or ""
    local after = page:sub(last + 1, last + 1)
    if not (starts_word and before:find("^%w")) and not (ends_word and after:find("^%w")) then
      return true
    end
    from = first + 1
  end
end
-- The page shows the visitor's talks, the oldest first: the latest answer
-- is what follows the last question's title.
local function latest_answer(page)
  local at, from = nil, 1
  while true do
    local found = page:find('class="STYLE_ASK_TITLE"', from, true)
    if not found then
      break
    end
    at, from = found, found + 1
  end
  return at and page:sub(at) or page
end
-- The text of the first article link of an answer, or nil.
local function first_link(answer)
  local at = answer:find('class="STYLE_ARTICLE_LINK"', 1, true)
  if not at then
    return nil
  end
  local open = answer:find(">", at, true)
  local close = open and answer:find("</div>", open, true)
  return close and answer:sub(open + 1, close - 1) or nil
end
-- Whether the answer is the expected article: its text shown, or first
-- in a list of links.
local function right_answer(answer)
  if holds_whole(answer, expected) then
    return true
  end
  local link = first_link(answer)
  if link then
    lists = lists + 1
    return expected_title ~= "" and holds_whole(link, expected_title) and
      link:sub(-#expected_title) == expected_title
  end
  return false
end
local function encode(s)
  return (s:gsub("[^%w%-_%.~]", function(c) return string.format("%%%02X", string.byte(c)) end))
end
function request()
  next_question = next_question % #questions + 1
  local q = questions[next_question]
  expected = q[2]
  expected_kind = q[3] or "exact"
  expected_title = q[4] or ""
  local body = "txtAsk=" .. encode(q[1]) .. "&robot=robby&__qorv_token=" .. me.token
  return wrk.format("POST", "/Index.html", {
    ["Cookie"] = "__QORV_SID=" .. me.sid,
    ["Content-Type"] = "application/x-www-form-urlencoded",
    ["Connection"] = "Keep-Alive" }, body)
end
function response(status, headers, body)
  answered = answered + 1
  _G["asked_" .. expected_kind] = _G["asked_" .. expected_kind] + 1
  if status ~= 200 or not right_answer(latest_answer(body)) then
    wrong = wrong + 1
    _G["wrong_" .. expected_kind] = _G["wrong_" .. expected_kind] + 1
    if wrong == 1 then
      local f = io.open(os.getenv("ASK_WRONG"), "w")
      if f then f:write(expected .. "\n" .. status .. "\n" .. body); f:close() end
    end
  end
end
function done(summary, latency, requests)
  local wrong_all, answered_all, lists_all = 0, 0, 0
  local by_kind = ""
  for _, t in ipairs(threads_of) do
    wrong_all = wrong_all + t:get("wrong")
    answered_all = answered_all + t:get("answered")
    lists_all = lists_all + t:get("lists")
  end
  by_kind = " lists=" .. lists_all .. "/" .. answered_all
  for _, kind in ipairs(kinds) do
    local asked, missed = 0, 0
    for _, t in ipairs(threads_of) do
      asked = asked + t:get("asked_" .. kind)
      missed = missed + t:get("wrong_" .. kind)
    end
    if asked > 0 then
      by_kind = by_kind .. string.format(" %s=%d/%d", kind, missed, asked)
    end
  end
  io.write(string.format("checked %d wrong %d%s\n", answered_all, wrong_all, by_kind))
end
LUA

# nginx's wrk script: the answer pages $NGINX_PREFIX<1..$NGINX_PAGES>.html
# in turn.
cat > "$work/pages.lua" <<'LUA'
local pages = tonumber(os.getenv("NGINX_PAGES"))
local prefix = os.getenv("NGINX_PREFIX")
local next_page = 0
function request()
  next_page = next_page % pages + 1
  return wrk.format("GET", prefix .. next_page .. ".html")
end
LUA

# nginx serving the answer pages' bytes (each written before its rounds).
mkdir -p "$work/site"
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

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
m() { tr ' ' '\n' <<<"$1" | { grep -v '^$' || true; } | median; }

# Requests/s, p50 and p99 in milliseconds and bytes per response of one
# wrk run's output.
wrk_figures() {
  local out=$1 requests bytes
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  bytes=$(awk '/requests in/ { v = $5; n = v + 0; if (v ~ /KB/) n *= 1024; else if (v ~ /MB/) n *= 1048576;
    else if (v ~ /GB/) n *= 1073741824; print n }' <<<"$out")
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
    "$(millis "$(awk '$1 == "50%" {print $2}' <<<"$out")")" \
    "$(millis "$(awk '$1 == "99%" {print $2}' <<<"$out")")" \
    "$(awk -v b="$bytes" -v n="$requests" 'BEGIN { if (n > 0) printf "%.0f", b / n; else print 0 }')"
}

# Runs one knowledge base: $1 its name, $2 the number of generated
# articles (0: the sample's questions). The ask page, nginx and the insert
# floor take turns for the rounds; the figures go to the report.
run_kb() {
  local name=$1 generated=$2
  # One question an article unless told (QORV_ASK_BENCH_QUESTIONS): each
  # visitor asks its own stretch of them, so that no question is asked
  # again by another visitor within a round.
  local asked=${QORV_ASK_BENCH_QUESTIONS:-$generated}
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
    # QORV_ASK_BENCH_KB_CACHE: a folder where the generated base and its
    # questions are kept after the first run and copied from by the next
    # (the base is the same for every build that stores the same file).
    local cache=${QORV_ASK_BENCH_KB_CACHE:-}
    if [ -n "$cache" ] && [ -f "$cache/kb-$generated.rbtdb" ]; then
      echo "copying the $generated articles from $cache..." >&2
      cp "$cache/kb-$generated.rbtdb" "$bin/SampleKb.rbtdb"
      # The questions depend on the articles alone: written without the
      # base when the cache has none of this many.
      if [ ! -f "$cache/questions-$generated-$asked.tsv" ]; then
        "$build/bench/ask_bench_kb" - "$generated" "$cache/questions-$generated-$asked.tsv" "$asked"
      fi
      cp "$cache/questions-$generated-$asked.tsv" "$root/questions.tsv"
    else
      echo "generating $generated articles..." >&2
      "$build/bench/ask_bench_kb" "$bin/SampleKb.rbtdb" "$generated" "$root/questions.tsv" "$asked"
      if [ -n "$cache" ]; then
        mkdir -p "$cache"
        cp "$bin/SampleKb.rbtdb" "$cache/kb-$generated.rbtdb"
        cp "$root/questions.tsv" "$cache/questions-$generated-$asked.tsv"
      fi
    fi
  fi
  start_server "$bin" TamselDbServer 1 "$db_port" >"$root/db_port" ||
    { echo "the database server did not start" >&2; return 1; }
  db_port=$(cat "$root/db_port")
  if [ "$generated" -eq 0 ]; then
    "$bin/TamselSampleKb" fill "127.0.0.1:$db_port" "$(digest $admin_password)" \
      "$bin/SampleAnswers.txt" >/dev/null
    # Question, then a piece of its answer's text that the page shows as
    # it stands (up to the first markup or quote, and no word cut in two).
    python3 - "$bin/SampleAnswers.txt" "$root/questions.tsv" <<'PY'
import re, sys
lines = open(sys.argv[1], encoding="utf-8-sig").read().splitlines()
out = open(sys.argv[2], "w", encoding="utf-8")
question = None
def word(c):
    return c.isascii() and c.isalnum()
for line in lines:
    if line.startswith("Q:") or line.startswith("Q："):
        question = line[2:].strip()
    elif (line.startswith("A:") or line.startswith("A：")) and question:
        text = re.split(r"[<'&\"]", line[2:].strip())[0]
        piece = text[:24]
        if len(text) > 24 and word(text[24]) and word(piece[-1]) and " " in piece:
            piece = piece.rsplit(" ", 1)[0]
        piece = piece.strip()
        if len(piece) >= 6:
            out.write(f"{question}\t{piece}\texact\n")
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

  local round out rps p50 p99 bytes checked wrong by_kind n_rps n_p50 n_p99 n_bytes floor page_count=0
  local all_rps="" all_p50="" all_p99="" all_bytes="" all_checked=0 all_wrong=0 kinds=""
  local all_n_rps="" all_n_p99="" all_n_bytes="" all_floor="" ratios="" floor_ratios=""
  # A warm-up of the ask page first, not counted (questions of its own):
  # the database server's keyword cache fills as a site's does in its
  # first minutes; its figures are printed for the record.
  out=$(ASK_VISITORS="$visitors" ASK_QUESTIONS="$root/questions.tsv" ASK_WRONG="$root/wrong-warm-up.html" \
    ASK_ROUND=0 wrk -t$connections -c$connections -d"${floor_seconds}s" --latency \
    -s "$work/ask.lua" "http://127.0.0.1:$web_port/Index.html")
  read -r rps p50 p99 bytes <<<"$(wrk_figures "$out")"
  echo "$name warm-up (not counted): ask page $rps/s p50 $p50 ms p99 $p99 ms" >&2
  local warm_up="  warm-up before the rounds, not counted: $rps answers/s, p50 $p50 ms, p99 $p99 ms"
  for round in $(seq "$rounds"); do
    out=$(ASK_VISITORS="$visitors" ASK_QUESTIONS="$root/questions.tsv" ASK_WRONG="$root/wrong.html" \
      ASK_ROUND="$round" wrk -t$connections -c$connections -d"${seconds}s" --latency \
      -s "$work/ask.lua" "http://127.0.0.1:$web_port/Index.html")
    read -r rps p50 p99 bytes <<<"$(wrk_figures "$out")"
    checked=$(awk '/^checked/ {print $2}' <<<"$out")
    wrong=$(awk '/^checked/ {print $4}' <<<"$out")
    by_kind=$(awk '/^checked/ { for (i = 5; i <= NF; ++i) printf "%s ", $i }' <<<"$out")
    all_rps+="$rps "; all_p50+="$p50 "; all_p99+="$p99 "; all_bytes+="$bytes "
    all_checked=$((all_checked + ${checked:-0})); all_wrong=$((all_wrong + ${wrong:-0}))
    kinds+="$by_kind"
    # The pages nginx serves: the answer pages of the first questions as a
    # visitor is shown them once it has asked as many questions as the
    # ask page's visitors (the page shows the visitor's talks, so its size
    # grows with them), taken when the first round is done; wrk asks for
    # them in turn.
    if [ "$round" = 1 ]; then
      local k=0 question sid token
      sid=$(sed -n 2p "$visitors" | sed 's/.*sid="//; s/".*//')
      token=$(sed -n 2p "$visitors" | sed 's/.*token="//; s/".*//')
      while IFS=$'\t' read -r question _ && [ "$k" -lt "$nginx_pages" ]; do
        k=$((k + 1))
        curl -fsS -o "$work/site/$name-$k.html" -b "__QORV_SID=$sid" \
          --data-urlencode "txtAsk=$question" --data "robot=robby" --data "__qorv_token=$token" \
          "http://127.0.0.1:$web_port/Index.html"
        chmod a+r "$work/site/$name-$k.html"
      done <"$root/questions.tsv"
      page_count=$k
    fi
    out=$(NGINX_PAGES="$page_count" NGINX_PREFIX="/$name-" wrk -t$connections -c$connections \
      -d"${seconds}s" --latency -s "$work/pages.lua" -H 'Connection: Keep-Alive' \
      "http://127.0.0.1:$nginx_port/")
    read -r n_rps n_p50 n_p99 n_bytes <<<"$(wrk_figures "$out")"
    all_n_rps+="$n_rps "; all_n_p99+="$n_p99 "; all_n_bytes+="$n_bytes "
    floor=$("$build/bench/insert_floor" "$work/floor-$name-$round.db" "$floor_seconds" $connections 2>/dev/null)
    rm -f "$work/floor-$name-$round.db"*
    all_floor+="$floor "
    ratios+="$(awk -v a="$rps" -v b="$n_rps" 'BEGIN { printf "%.4f", (b > 0 ? a / b : 0) }') "
    floor_ratios+="$(awk -v a="$rps" -v b="$floor" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }') "
    echo "$name round $round: ask page $rps/s p99 $p99 ms ($checked checked, $wrong wrong); nginx $n_rps/s p99 $n_p99 ms; insert floor $floor/s" >&2
  done
  if [ "$all_wrong" != 0 ] && [ -f "$root/wrong.html" ]; then
    cp "$root/wrong.html" "$build/ask-bench-$name-wrong.html" 2>/dev/null || true
  fi
  # Wrong answers by kind of question over the rounds ("kind=wrong/asked"),
  # and the answers that were lists ("lists=lists/checked").
  local lists
  lists=$(tr ' ' '\n' <<<"$kinds" | awk -F'[=/]' '$1 == "lists" { n += $2 } END { print n + 0 }')
  kinds=$(tr ' ' '\n' <<<"$kinds" | grep = | grep -v '^lists=' | awk -F'[=/]' '{ w[$1] += $2; a[$1] += $3 }
    END { for (k in a) printf "%s %d of %d, ", k, w[k], a[k] }' | sed 's/, $//')
  report+=("$(printf '%-44s %10s %8s %8s %9s %6s' "ask page, $name knowledge base" "$(m "$all_rps")" \
    "$(m "$all_p50")" "$(m "$all_p99")" "$all_checked" "$all_wrong")")
  report+=("$(printf '%-44s %10s %8s %8s' "  nginx, the same $page_count answer pages in turn" \
    "$(m "$all_n_rps")" "" "$(m "$all_n_p99")")")
  report+=("  bytes a response (headers too): ask page $(m "$all_bytes"), nginx $(m "$all_n_bytes")")
  report+=("  wrong by kind of question: ${kinds:-none}; answers that listed articles: $lists (right when the expected one came first)")
  report+=("  ratio to nginx $(m "$ratios") (rounds: $ratios); to the durable-insert floor ($(m "$all_floor")/s, $connections threads) $(m "$floor_ratios") (rounds: $floor_ratios)")
  report+=("  ask page answers/s by round: $all_rps; nginx: $all_n_rps")
  report+=("$warm_up")
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  pids=()
}

report=()
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# QORV_ASK_BENCH_SAMPLE=0 leaves out the sample knowledge base.
if [ "${QORV_ASK_BENCH_SAMPLE:-1}" != 0 ]; then
  run_kb sample 0
fi
run_kb generated "$articles"

echo "load average before the runs: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
printf '%-44s %10s %8s %8s %9s %6s\n' "wrk -t$connections -c$connections ${seconds}s, median of $rounds" "answers/s" "p50 ms" "p99 ms" "checked" "wrong"
for line in "${report[@]}"; do
  echo "$line"
done
