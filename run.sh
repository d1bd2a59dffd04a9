#!/usr/bin/env bash
# Brings the site up on this machine: installs the packages that building
# and running need and the machine lacks (root or sudo; the tests' own are
# test.sh's), builds the programs in Release (the output in
# <build>.build.log; the terminal shows the build's percentage every few
# seconds while it lasts, and a first build says how long it takes), lays
# out the install tree, creates the sample
# knowledge base once (a robot that answers questions about using the
# system, and an administrator whose generated password is printed once and
# kept in an owner-only file), starts the service host TamselServer, which
# starts the database server and the web server of Servers.xml on loopback,
# and prints the address to open. Ctrl-C (or SIGTERM) stops the service: the
# host stops both servers and waits until they have ended. A second run
# reuses the knowledge base, the server list and the ports. The service is
# registered in the folder that ServiceRegistry of the tree's
# SystemConfig.cfg names (the first run writes ../services: server/services
# of the install tree), so nothing is installed into the system, and the
# desktop manager of the same tree (server/bin/TamselManager) sees the
# running service there and can stop it (this script then ends).
#
# Settings (environment): QORV_RUN_BUILD (build folder, default
# build/release), QORV_RUN_JOBS (parallel build jobs, default all cores),
# QORV_WEB_PORT and QORV_DB_PORT (the ports; defaults 8080 and 8081 on the
# first run; on a later run they move the servers of Servers.xml to the
# ports given, the knowledge base kept as it is).
set -euo pipefail
cd "$(dirname "$0")"
. scripts/packages.sh
qorv_install_run_packages

build=${QORV_RUN_BUILD:-build/release}
jobs=${QORV_RUN_JOBS:-$(nproc)}
mkdir -p "$build"

minutes_and_seconds() {
  if [ "$1" -ge 60 ]; then printf '%d min %d s' $(($1 / 60)) $(($1 % 60)); else printf '%d s' "$1"; fi
}
# Reads the build's output into the log. While the build lasts more than a
# few seconds, shows its percentage (make's "[ 45%]", Ninja's "[12/340]")
# and time every few seconds: on a terminal in one line, else a line each
# time. A build that finds nothing to do says nothing unless checking takes
# that long (a busy machine). Sets build_worked when the build compiled,
# linked, staged or made anything, and build_shown when it showed progress.
# It runs in this shell (lastpipe), at the end of the build's pipeline, so
# that Ctrl-C stops the build, as it stops the rest of the run.
follow_build() {
  local log=$1 started=$SECONDS next=3 percent=0 line got fd what
  build_worked=""
  build_shown=""
  exec {fd}>"$log"
  while true; do
    got=0
    IFS= read -r -t 1 line || got=$?
    if [ "$got" -eq 0 ]; then
      printf '%s\n' "$line" >&"$fd"
      if [[ $line =~ ^\[\ *([0-9]+)%\] ]]; then
        percent=${BASH_REMATCH[1]}
      elif [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
        percent=$((BASH_REMATCH[1] * 100 / BASH_REMATCH[2]))
      fi
      if [[ $line =~ (Building|Linking|Staging|Making)\  ]]; then build_worked=1; fi
    else
      # A part of a line that a time-out cut (the rest comes next), or the end.
      printf '%s' "$line" >&"$fd"
      if [ "$got" -le 128 ]; then break; fi
    fi
    if [ $((SECONDS - started)) -ge "$next" ]; then
      what="Checking what changed"
      if [ -n "$build_worked" ]; then what="Building"; fi
      line="$what: $percent% after $(minutes_and_seconds $((SECONDS - started)))"
      if [ -t 1 ]; then printf '\r%s\033[K' "$line"; else echo "$line"; fi
      build_shown=1
      next=$((next + 5))
    fi
  done
  exec {fd}>&-
  if [ -n "$build_shown" ] && [ -t 1 ]; then printf '\r\033[K'; fi
}
shopt -s lastpipe

# A first build (no programs yet) compiles everything: about 9 minutes of
# processor time, so about 1.5 minutes on 8 idle cores. Later runs build
# only what changed, and nothing when nothing did.
if [ ! -x "$build/stage/server/bin/TamselServer" ]; then
  echo "Building the programs in $build (Release, $jobs jobs at once). A first build"
  echo "takes about 1.5 minutes on 8 idle cores (9 minutes of processor time in all:"
  echo "longer on fewer or busy cores); later runs build only what changed. The"
  echo "compiler's output goes to $build.build.log."
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQORV_TESTS=OFF >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
build_started=$SECONDS
build_status=0
cmake --build "$build" -j "$jobs" 2>&1 | follow_build "$build.build.log" || build_status=$?
if [ "$build_status" -ne 0 ] && grep -Eq '\] Interrupt$|interrupted by user' "$build.build.log"; then
  # Ctrl-C, which stopped the build's processes too (make or Ninja says so).
  echo "The build was interrupted; its output is in $build.build.log." >&2
  exit 130
elif [ "$build_status" -ne 0 ]; then
  tail -40 "$build.build.log"
  echo "The build failed; its output is in $build.build.log." >&2
  exit 1
elif [ -n "$build_worked" ] && [ -n "$build_shown" ]; then
  echo "Built in $(minutes_and_seconds $((SECONDS - build_started)))."
elif [ -n "$build_shown" ]; then
  echo "Nothing to build (checked in $(minutes_and_seconds $((SECONDS - build_started))))."
fi

stage=$(cd "$build/stage" && pwd)
bin="$stage/server/bin"
kb="$bin/SampleKb.rbtdb"
password_file="$stage/AdminPassword.txt"
fill_marker="$bin/.sample-articles-pending"

# The password digest the pages' script sends: MD5 of (n mod 3) + password
# + (n mod 5), n the password's UTF-16 units (the generated passwords are
# ASCII, so one unit per character).
digest() {
  local n=${#1}
  printf '%s' "$((n % 3))$1$((n % 5))" | md5sum | cut -d' ' -f1
}
generate_password() {
  head -c 64 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 16
}
port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}
wait_for_port() {
  local i
  for i in $(seq 1 100); do
    if port_in_use "$1"; then return 0; fi
    sleep 0.1
  done
  return 1
}

if [ ! -f "$kb" ]; then
  web_port=${QORV_WEB_PORT:-8080}
  db_port=${QORV_DB_PORT:-8081}
  admin_password=$(generate_password)
  web_password=$(generate_password)
  "$bin/TamselSampleKb" create "$kb" "$(digest "$admin_password")" "$(digest "$web_password")"
  "$bin/TamselSampleKb" servers "$bin/Servers.xml" "$db_port" "$web_port" "$(digest "$web_password")"
  # Both servers listen on this machine only.
  printf 'DbServerListenAddress=127.0.0.1\nWebServerListenAddress=127.0.0.1\nServiceName=Tamsel\nServiceRegistry=../services\n' \
    >"$bin/SystemConfig.cfg"
  (umask 077; printf 'admin\n%s\n' "$admin_password" >"$password_file")
  touch "$fill_marker"
  echo
  echo "Created the sample knowledge base."
  echo "Administrator: admin    password: $admin_password"
  echo "(kept in $password_file, readable by you only; shown only this once)"
  echo
fi

# The ports of the two entries (the file may wrap long attributes).
entry_port() {
  tr -d '\r\n' <"$bin/Servers.xml" | grep -o "<server [^>]*type=\"$1\"" | head -1 |
    grep -o ' listen_port="[0-9]*"' | grep -o '[0-9][0-9]*'
}
db_port=$(entry_port db_server)
web_port=$(entry_port web_server)
# The process ids of this tree's servers that still run (also those whose
# program a later build has replaced since they started).
running_servers() {
  local found
  # find fails on the processes it may not look into; what it found counts.
  found=$(find /proc -mindepth 2 -maxdepth 2 -name exe \( -lname "$bin/TamselDbServer" -o \
    -lname "$bin/TamselWebServer" -o -lname "$bin/TamselDbServer (deleted)" -o \
    -lname "$bin/TamselWebServer (deleted)" \) -printf '%h\n' 2>/dev/null || true)
  found=${found//\/proc\//}
  echo $found
}
# Other ports asked for on a later run: the server list moves to them (the
# knowledge base and everything else of the list stay), unless this tree's
# servers run now.
want_db_port=${QORV_DB_PORT:-$db_port}
want_web_port=${QORV_WEB_PORT:-$web_port}
if [ "$want_db_port" != "$db_port" ] || [ "$want_web_port" != "$web_port" ]; then
  left=$(running_servers)
  if [ -n "$left" ]; then
    echo "The servers of this tree run (process ids $left): stop them (\"$bin/TamselManager /SHUTDOWN\") before moving them to other ports." >&2
    exit 1
  fi
  "$bin/TamselSampleKb" ports "$bin/Servers.xml" "$want_db_port" "$want_web_port" >&2 || exit 1
  db_port=$(entry_port db_server)
  web_port=$(entry_port web_server)
  echo "The servers use other ports from now on: $web_port (web) and $db_port (database); the knowledge base is kept."
fi
# The service's name and its registry (a tree made by an earlier run.sh may
# lack them): the tree's own folder, which the manager of this tree reads
# from the same SystemConfig.cfg. A setting the operator gave (also with its
# key in double quotes) is kept.
add_setting_unless_present() {
  local config="$bin/SystemConfig.cfg"
  if ! LC_ALL=C grep -Pq "^(\xEF\xBB\xBF)?[\x01-\x20]*(\"$1\"|$1)=" "$config" 2>/dev/null; then
    if [ -s "$config" ] && [ -n "$(tail -c 1 "$config")" ]; then echo >>"$config"; fi
    printf '%s=%s\n' "$1" "$2" >>"$config"
  fi
}
add_setting_unless_present ServiceName Tamsel
add_setting_unless_present ServiceRegistry ../services
# The tree's setting decides, whatever this shell's environment says.
unset QORV_SERVICE_REGISTRY
scripts/register_service.sh "$bin" >/dev/null

for port in "$db_port" "$web_port"; do
  if port_in_use "$port"; then
    echo "Port $port on 127.0.0.1 is in use. When the service runs already (started from the manager), open http://127.0.0.1:$web_port/, or stop it in the manager ($bin/TamselManager, File > Stop) or with \"$bin/TamselManager /SHUTDOWN\". Otherwise stop what uses the port, or move the site to free ports, keeping its knowledge base and its articles: QORV_WEB_PORT=<web port> QORV_DB_PORT=<database port> ./run.sh (now web $web_port, database $db_port)." >&2
    exit 1
  fi
done

logs="$stage/server/logs"
host_pid=""
# The host's exit status once it has ended by itself (stopped from the
# desktop manager, or a crash).
host_ended=""
# Set by Ctrl-C or SIGTERM (the host may also have had Ctrl-C and ended
# first).
stop_requested=""
stop_servers() {
  trap - INT TERM EXIT
  echo
  if [ -z "$host_ended" ] || [ -n "$stop_requested" ]; then
    echo "Stopping the servers..."
    # The host stops its servers and ends once they have ended.
    [ -n "$host_pid" ] && kill -TERM "$host_pid" 2>/dev/null || true
    [ -n "$host_pid" ] && wait "$host_pid" 2>/dev/null || true
    echo "Stopped."
  elif [ "$host_ended" -eq 0 ]; then
    echo "The service has stopped."
  else
    local how="exit status $host_ended"
    if [ "$host_ended" -gt 128 ]; then how="killed by signal $((host_ended - 128))"; fi
    echo "The service host ended by itself ($how); see $logs/TamselServer.log." >&2
    local left
    left=$(running_servers)
    if [ -n "$left" ]; then
      echo "Servers it started still run (process ids $left); stop them before the next run." >&2
    fi
    exit 1
  fi
}
trap 'stop_requested=1; stop_servers; exit 0' INT TERM
trap stop_servers EXIT

"$bin/TamselServer" /SERVICE &
host_pid=$!
wait_for_port "$db_port" ||
  { echo "The database server did not start; see $logs/TamselServer.log and $logs/TamselDbServer.log" >&2; exit 1; }
wait_for_port "$web_port" ||
  { echo "The web server did not start; see $logs/TamselServer.log and $logs/TamselWebServer.log" >&2; exit 1; }

if [ -f "$fill_marker" ] && [ -f "$password_file" ]; then
  admin_password=$(sed -n 2p "$password_file")
  if "$bin/TamselSampleKb" fill "127.0.0.1:$db_port" "$(digest "$admin_password")" "$bin/SampleAnswers.txt"; then
    rm -f "$fill_marker"
  else
    echo "The sample articles could not be stored now; the next run tries again." >&2
  fi
fi

echo
echo "The site is up: open http://127.0.0.1:$web_port/"
echo "The desktop manager of this tree shows the service and can stop it: $bin/TamselManager"
echo "Press Ctrl-C to stop."
# A Ctrl-C or SIGTERM interrupts the wait and stops the service (the trap);
# otherwise the host ended by itself.
status=0
wait "$host_pid" || status=$?
host_ended=${host_ended:-$status}
