#!/usr/bin/env bash
# Registers the service of an install tree in a service registry folder, to
# be started by hand (start type "on demand"), unless it is registered there
# already (then it is left as it is, with the start type the operator may
# have chosen in the manager). run.sh uses it for the registry that the
# tree's SystemConfig.cfg names with ServiceRegistry, so that the desktop
# manager of that tree sees the service run.sh runs, and can stop and start
# it.
#
# Usage: scripts/register_service.sh PROGRAM_FOLDER SERVICE_NAME REGISTRY_FOLDER
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 PROGRAM_FOLDER SERVICE_NAME REGISTRY_FOLDER" >&2
  exit 2
fi
bin=$(cd "$1" && pwd)
name=$2
registry=$3
case "$name" in
  '' | .* | *[!A-Za-z0-9_.-]*) echo "$0: the service name must be letters, digits, '_', '-' and '.'" >&2; exit 2 ;;
esac
entry="$registry/$name.service"
[ -f "$entry" ] && exit 0
umask 077
mkdir -p "$registry"
# The registry's entry: display name, start type 3 (on demand), then the
# command line, one argument a line.
printf 'DisplayName=%s\nStartType=3\nArg=%s/TamselServer\nArg=/SERVICE\n' "$name" "$bin" >"$entry.tmp"
mv "$entry.tmp" "$entry"
