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
# running service there and can stop it (this script then ends). A run
# while this tree's site runs already (another run.sh, or the manager)
# says so and how to stop it, and ends.
#
# Settings (environment): QORV_RUN_BUILD (build folder, default
# build/release), QORV_RUN_JOBS (parallel build jobs, default all cores),
# QORV_WEB_PORT and QORV_DB_PORT (the ports; defaults 8080 and 8081 on the
# first run; on a later run they move the sample's two servers of
# Servers.xml, the entries marked sample="db" and sample="web", to the ports
# given, the knowledge base and the other entries kept as they are),
# QORV_RUN_STAGE (an install tree built already: nothing is installed or
# built, and that tree runs).
set -euo pipefail
cd "$(dirname "$0")"
. scripts/system_config.sh

build=${QORV_RUN_BUILD:-build/release}
jobs=${QORV_RUN_JOBS:-$(nproc)}
stage_folder=${QORV_RUN_STAGE:-$build/stage}

# The tree's program folder as the system names the programs' files (links
# resolved), or empty before the first build.
bin=""
find_program_folder() {
  if [ -d "$stage_folder/server/bin" ]; then bin=$(cd "$stage_folder/server/bin" && pwd -P); fi
}
# The address this machine reaches a server of the tree at: its listen
# address (the setting named), or 127.0.0.1 when it listens on every
# interface (0.0.0.0, or for the web server no setting).
reached_at() {
  local address=""
  [ -z "$bin" ] || address=$(qorv_config_value "$bin/SystemConfig.cfg" "$1")
  case "$address" in
    "" | 0.0.0.0) echo 127.0.0.1 ;;
    *) echo "$address" ;;
  esac
}
# This tree's programs that run now, "<name> <process id>" a line: the
# service host and its servers, also those whose program a later build has
# replaced since they started. find fails on the processes it may not look
# into; what it found counts.
tree_processes() {
  local name
  for name in TamselServer TamselDbServer TamselWebServer; do
    find /proc -mindepth 2 -maxdepth 2 -name exe \( -lname "$bin/$name" -o \
      -lname "$bin/$name (deleted)" \) -printf "$name %h\n" 2>/dev/null || true
  done | sed 's| /proc/| |'
}
# The process ids of this tree's servers that still run.
running_servers() {
  echo $(tree_processes | awk '$1 != "TamselServer" { print $2 }')
}
# The listen ports of the sample's two entries of Servers.xml: "<database>
# <web>".
sample_ports() {
  "$bin/TamselSampleKb" sample-ports "$bin/Servers.xml"
}
# A second run while this tree's site runs (started by another run.sh or
# from the desktop manager): its ports are taken by the site itself, so say
# that it runs, where, and how to stop it, and end.
refuse_if_running() {
  [ -n "$bin" ] || return 0
  local found names ports url=""
  found=$(tree_processes)
  [ -n "$found" ] || return 0
  names=$(awk '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2 }' <<<"$found")
  if ports=$(sample_ports 2>/dev/null); then
    url=" at http://$(reached_at WebServerListenAddress):${ports#* }/"
  fi
  if grep -q '^TamselServer ' <<<"$found"; then
    echo "The site of this tree already runs$url (process ids: $names). To stop it, press Ctrl-C where ./run.sh started it, use File > Stop in the desktop manager ($bin/TamselManager), or run \"$bin/TamselManager /SHUTDOWN\"; then run ./run.sh again." >&2
  else
    echo "Servers of this tree still run without their service host (process ids: $names): stop them (kill $(awk '{ printf "%s%s", (NR > 1 ? " " : ""), $2 }' <<<"$found")), then run ./run.sh again." >&2
  fi
  exit 1
}
find_program_folder
refuse_if_running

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
build_programs() {
  . scripts/packages.sh
  qorv_install_run_packages
  mkdir -p "$build"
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
}
if [ -n "${QORV_RUN_STAGE:-}" ]; then
  if [ ! -x "$stage_folder/server/bin/TamselServer" ]; then
    echo "QORV_RUN_STAGE names no install tree: $stage_folder/server/bin/TamselServer is missing." >&2
    exit 1
  fi
else
  build_programs
fi
# The build may have made the tree, or someone may have started its site
# meanwhile.
find_program_folder
refuse_if_running

stage=$(cd "$stage_folder" && pwd -P)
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
# port_in_use <address> <port>: something there takes connections.
port_in_use() {
  (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}
# Waits until the server takes connections; false once the service host has
# ended (it gives a server that does not listen ServerStartWaitSeconds,
# then ends), so a slow machine is waited for as long as the host waits.
wait_for_port() {
  until port_in_use "$1" "$2"; do
    kill -0 "$host_pid" 2>/dev/null || return 1
    sleep 0.1
  done
}

# A setting of the tree's SystemConfig.cfg unless the file has it: a
# setting the operator gave (also with its key in double quotes) is kept.
add_setting_unless_present() {
  local config="$bin/SystemConfig.cfg"
  if ! LC_ALL=C grep -Pq "^(\xEF\xBB\xBF)?[\x01-\x20]*(\"$1\"|$1)=" "$config" 2>/dev/null; then
    if [ -s "$config" ] && [ -n "$(tail -c 1 "$config")" ]; then echo >>"$config"; fi
    printf '%s=%s\n' "$1" "$2" >>"$config"
  fi
}
if [ ! -f "$kb" ]; then
  # A first run, or a knowledge base removed to start over: a list left
  # from before keeps its sample entries' ports (and its other entries).
  db_port=8081
  web_port=8080
  if [ -f "$bin/Servers.xml" ] && ports=$(sample_ports 2>/dev/null); then
    read -r db_port web_port <<<"$ports"
  fi
  db_port=${QORV_DB_PORT:-$db_port}
  web_port=${QORV_WEB_PORT:-$web_port}
  admin_password=$(generate_password)
  web_password=$(generate_password)
  # What is left of a removed knowledge base's write-ahead log belongs to
  # no file now; a new file must not take it for its own.
  rm -f "$kb-wal" "$kb-shm"
  "$bin/TamselSampleKb" create "$kb" "$(digest "$admin_password")" "$(digest "$web_password")"
  if ! "$bin/TamselSampleKb" servers "$bin/Servers.xml" "$db_port" "$web_port" "$(digest "$web_password")"; then
    # The list cannot log in to it: the next run makes it again.
    rm -f "$kb" "$kb-wal" "$kb-shm"
    exit 1
  fi
  # Both servers listen on this machine only, unless the settings say
  # otherwise already.
  add_setting_unless_present DbServerListenAddress 127.0.0.1
  add_setting_unless_present WebServerListenAddress 127.0.0.1
  (umask 077; printf 'admin\n%s\n' "$admin_password" >"$password_file")
  touch "$fill_marker"
  echo
  echo "Created the sample knowledge base."
  echo "Administrator: admin    password: $admin_password"
  echo "(kept in $password_file, readable by you only; shown only this once)"
  echo
fi

if ! ports=$(sample_ports); then
  echo "$bin/Servers.xml lacks the site's entries (sample=\"db\" and sample=\"web\"). To start over with a new knowledge base, remove $kb (every article is lost) and run ./run.sh again." >&2
  exit 1
fi
read -r db_port web_port <<<"$ports"
# Other ports asked for on a later run: the sample's two entries move to
# them (the knowledge base, the other entries and everything else of the
# list stay).
want_db_port=${QORV_DB_PORT:-$db_port}
want_web_port=${QORV_WEB_PORT:-$web_port}
if [ "$want_db_port" != "$db_port" ] || [ "$want_web_port" != "$web_port" ]; then
  "$bin/TamselSampleKb" ports "$bin/Servers.xml" "$want_db_port" "$want_web_port" >&2 || exit 1
  read -r db_port web_port <<<"$(sample_ports)"
  echo "The servers use other ports from now on: $web_port (web) and $db_port (database); the knowledge base is kept."
fi
# The service's name and its registry (a tree made by an earlier run.sh may
# lack them): the tree's own folder, which the manager of this tree reads
# from the same SystemConfig.cfg.
add_setting_unless_present ServiceName Tamsel
add_setting_unless_present ServiceRegistry ../services
# The tree's setting decides, whatever this shell's environment says.
unset QORV_SERVICE_REGISTRY
scripts/register_service.sh "$bin" >/dev/null

# This tree's site does not run (refuse_if_running): whatever holds a port
# is another program, such as the site of another install tree.
db_address=$(reached_at DbServerListenAddress)
web_address=$(reached_at WebServerListenAddress)
for where in "$db_address $db_port" "$web_address $web_port"; do
  if port_in_use $where; then
    echo "Port ${where#* } on ${where% *} is in use by another program (this tree's servers do not run; it may be the site of another install tree). Stop what uses the port, or move this site to free ports, keeping its knowledge base and its articles: QORV_WEB_PORT=<web port> QORV_DB_PORT=<database port> ./run.sh (now web $web_port, database $db_port)." >&2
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
wait_for_port "$db_address" "$db_port" ||
  { echo "The database server did not start; see $logs/TamselServer.log and $logs/TamselDbServer.log" >&2; exit 1; }
wait_for_port "$web_address" "$web_port" ||
  { echo "The web server did not start; see $logs/TamselServer.log and $logs/TamselWebServer.log" >&2; exit 1; }

if [ -f "$fill_marker" ] && [ -f "$password_file" ]; then
  admin_password=$(sed -n 2p "$password_file")
  if "$bin/TamselSampleKb" fill "$db_address:$db_port" "$(digest "$admin_password")" "$bin/SampleAnswers.txt"; then
    rm -f "$fill_marker"
  else
    echo "The sample articles could not be stored now; the next run tries again." >&2
  fi
fi

echo
echo "The site is up: open http://$web_address:$web_port/"
case "$(qorv_config_value "$bin/SystemConfig.cfg" WebServerListenAddress)" in
  "" | 0.0.0.0)
    addresses=$(hostname -I 2>/dev/null | tr ' ' '\n' | grep -E '^[0-9.]+$' | paste -sd ' ' || true)
    echo "It listens on every interface of this machine: from another machine, open"
    echo "http://<this machine's name or address>:$web_port/ (its IPv4 addresses: ${addresses:-unknown})." ;;
esac
echo "The desktop manager of this tree shows the service and can stop it: $bin/TamselManager"
echo "Press Ctrl-C to stop."
# A Ctrl-C or SIGTERM interrupts the wait and stops the service (the trap);
# otherwise the host ended by itself.
status=0
wait "$host_pid" || status=$?
host_ended=${host_ended:-$status}
