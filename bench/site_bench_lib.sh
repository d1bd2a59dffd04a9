# Helpers of the benchmarks that start the real programs on loopback
# (sourced by ask_page_bench.sh, login_guess_bench.sh,
# password_flood_bench.sh, account_hold_bench.sh, login_places_bench.sh,
# accept_queue_bench.sh and slow_peers_bench.sh).

# Before a run against the install tree of the build folder $1: the tree
# configured and built there (Release) when its programs are missing, a
# work folder (use_work_folder), and room for thousands of sockets.
prepare_flood_bench() {
  if [ ! -x "$1/stage/server/bin/TamselWebServer" ]; then
    cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=Release -DQORV_TESTS=OFF >/dev/null
    cmake --build "$1" -j4 >/dev/null
  fi
  use_work_folder
  ulimit -n "$(ulimit -Hn)"
}
# A loopback port that nothing listens on now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# The password digest the pages' script sends: MD5 of (n mod 3) + password
# + (n mod 5), n the password's length (ASCII passwords here).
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
# Lays out the program folder $1 from the install tree $2 (a build's
# stage folder): a new knowledge base (the administrator's password $3,
# the web account's $4), the server list on two free loopback ports (set
# in the caller's db_port and web_port) and a configuration that listens
# on loopback only.
lay_out_site() {
  local root=$1 stage=$2 admin=$3 web=$4
  local bin="$root/server/bin"
  mkdir -p "$root"
  cp -a "$stage/." "$root/"
  rm -f "$bin/SampleKb.rbtdb" "$bin/Servers.xml"
  db_port=$(free_port)
  web_port=$(free_port)
  "$bin/TamselSampleKb" create "$bin/SampleKb.rbtdb" "$(digest "$admin")" "$(digest "$web")" >/dev/null
  "$bin/TamselSampleKb" servers "$bin/Servers.xml" "$db_port" "$web_port" "$(digest "$web")" >/dev/null
  printf 'DbServerListenAddress=127.0.0.1\nWebServerListenAddress=127.0.0.1\n' >"$bin/SystemConfig.cfg"
}
# Registers the account $3 with the password $4 through the register page
# of the web server on port $2 (from 127.0.0.230, its cookies in the folder
# $1); false, said, when the page does not make it.
register_visitor() {
  local root=$1 port=$2 user=$3 password=$4 page token
  page=$(curl -fsS --interface 127.0.0.230 -c "$root/jar" "http://127.0.0.1:$port/Register.html")
  token=$(grep -o 'name="__qorv_token" value="[^"]*"' <<<"$page" | head -1 | sed 's/.*value="//; s/"$//')
  curl -sS --interface 127.0.0.230 -b "$root/jar" -o /dev/null -w '%{http_code}' \
    --data "__qorv_token=$token&btnRegister=1&txtUsername=$user&txtNickname=&txtPassword1=$(digest "$password")&txtPassword2=$(digest "$password")" \
    "http://127.0.0.1:$port/Register.html" | grep -q 301 ||
    { echo "registering $user failed" >&2; return 1; }
}
# Lays out the site in the folder $1 from the install tree $2 (lay_out_site,
# with the administrator's password $3 and the web account's $4), starts
# the database server, stores the sample articles and starts the web
# server: their ports in the caller's db_port and web_port, their process
# ids in db_pid and web_pid, also added to the caller's array pids. False,
# said, when a server does not start.
start_site() {
  local root=$1 stage=$2 admin=$3 web=$4
  local bin="$root/server/bin"
  lay_out_site "$root" "$stage" "$admin" "$web"
  "$bin/TamselDbServer" 1 >/dev/null 2>&1 &
  db_pid=$!
  pids+=("$db_pid")
  wait_for_port "$db_port" "$db_pid" || { echo "the database server did not start" >&2; return 1; }
  "$bin/TamselSampleKb" fill "127.0.0.1:$db_port" "$(digest "$admin")" \
    "$bin/SampleAnswers.txt" >/dev/null
  "$bin/TamselWebServer" 2 >/dev/null 2>&1 &
  web_pid=$!
  pids+=("$web_pid")
  wait_for_port "$web_port" "$web_pid" || { echo "the web server did not start" >&2; return 1; }
}
# A new work folder in $work and an empty list of started servers in
# $pids: at the exit the servers are ended and the folder removed.
use_work_folder() {
  work=$(mktemp -d)
  pids=()
  trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done; rm -rf "$work"' EXIT
}
# curl installed, the install tree $1 there (else said, and the exit), and
# the load tools named after $2 (db_login_flood when none is named) built
# in the bench build folder $2 (configured Release with -DQORV_BENCH=ON
# when it is missing).
need_flood_tools() {
  local stage=$1 bench=$2 tool
  shift 2
  . scripts/packages.sh
  qorv_install_packages curl
  if [ ! -x "$stage/server/bin/TamselWebServer" ]; then
    echo "no install tree at $stage (build the release tree first)" >&2
    exit 1
  fi
  for tool in "${@:-db_login_flood}"; do
    if [ ! -x "$bench/bench/$tool" ]; then
      [ -f "$bench/CMakeCache.txt" ] ||
        cmake -S . -B "$bench" -DCMAKE_BUILD_TYPE=Release -DQORV_BENCH=ON -DQORV_TESTS=OFF >/dev/null
      cmake --build "$bench" -j4 --target "$tool" >/dev/null
    fi
  done
}
# The passwords and the visitor's account the site benchmarks share, in the
# caller's admin_password, web_password, user and password.
bench_accounts() {
  admin_password=benchadmin
  web_password=benchweb
  user=visitor1
  password=visitor-pass-1
}
