# Helpers of the benchmarks that start the real programs on loopback
# (sourced by ask_page_bench.sh and login_guess_bench.sh).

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
