#!/usr/bin/env bash
# Registers the service of an install tree in the service registry folder
# that the tree's SystemConfig.cfg names with ServiceRegistry (relative to
# the program folder when not absolute, as the service host and the desktop
# manager read it), under the name ServiceName gives, to be started by hand
# (start type "on demand"), unless it is registered there already (then it
# is left as it is, with the start type the operator may have chosen in the
# manager). run.sh uses it so that the desktop manager of the tree sees the
# service run.sh runs, and can stop and start it, wherever the operator has
# moved the registry.
#
# Usage: scripts/register_service.sh PROGRAM_FOLDER
#
# Prints the registry folder it used. Exits 2 when the settings name no
# service or no registry.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 PROGRAM_FOLDER" >&2
  exit 2
fi
bin=$(cd "$1" && pwd)
config="$bin/SystemConfig.cfg"

. "$(dirname "$0")/system_config.sh"
config_value() {
  qorv_config_value "$config" "$1"
}

name=$(config_value ServiceName)
case "$name" in
  '' | .* | *[!A-Za-z0-9_.-]*)
    echo "$0: $config: ServiceName must be letters, digits, '_', '-' and '.'" >&2
    exit 2 ;;
esac
registry=$(config_value ServiceRegistry)
if [ -z "$registry" ]; then
  echo "$0: $config names no ServiceRegistry" >&2
  exit 2
fi
# As the programs expand it: {appdir} is the program folder (with its
# slash), {pf} the programs folder (QORV_PROGRAM_FILES_DIR, else /opt), in
# any case; a backslash is a slash; a relative folder lies in the program
# folder.
registry=$(TEXT="$registry" APPDIR="$bin/" PF="${QORV_PROGRAM_FILES_DIR:-/opt}" LC_ALL=C awk '
  BEGIN {
    text = ENVIRON["TEXT"]
    out = ""
    while (text != "") {
      lower = tolower(text)
      if (substr(lower, 1, 8) == "{appdir}") { out = out ENVIRON["APPDIR"]; text = substr(text, 9) }
      else if (substr(lower, 1, 4) == "{pf}") { out = out ENVIRON["PF"]; text = substr(text, 5) }
      else { out = out substr(text, 1, 1); text = substr(text, 2) }
    }
    gsub(/\\/, "/", out)
    printf "%s", out
  }')
case "$registry" in
  /*) ;;
  *) registry="$bin/$registry" ;;
esac

entry="$registry/$name.service"
if [ ! -f "$entry" ]; then
  (
    umask 077
    mkdir -p "$registry"
    # The registry's entry: display name, start type 3 (on demand), then
    # the command line, one argument a line.
    printf 'DisplayName=%s\nStartType=3\nArg=%s/TamselServer\nArg=/SERVICE\n' "$name" "$bin" >"$entry.tmp"
    mv "$entry.tmp" "$entry"
  )
fi
echo "$registry"
