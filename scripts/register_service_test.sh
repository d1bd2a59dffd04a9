#!/usr/bin/env bash
# scripts/register_service.sh against staged program folders whose
# SystemConfig.cfg names the registry in each of the forms the programs
# read: the entry lands in the folder the setting names
# (manager/program/manager_app_test.cpp checks that the manager of a tree
# finds the service the script registered). Run by CTest.
set -uo pipefail
script="$(cd "$(dirname "$0")" && pwd)/register_service.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/qorv-register.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# A fresh tree under the work folder: <tree>/server/bin with the settings
# given (printf format, so that CR, BOM and backslashes are spelt out).
stage() {
  local tree="$work/$1"
  mkdir -p "$tree/server/bin"
  printf "$2" >"$tree/server/bin/SystemConfig.cfg"
  echo "$tree"
}

# case name | settings | the entry expected, relative to the tree (or
# absolute when it begins with /)
check_case() {
  local name=$1 settings=$2 expected=$3
  local tree
  tree=$(stage "$name" "$settings")
  case "$expected" in
    /*) ;;
    *) expected="$tree/$expected" ;;
  esac
  local printed
  if ! printed=$("$script" "$tree/server/bin" 2>"$work/$name.err"); then
    fail "$name: the script failed: $(cat "$work/$name.err")"
    return
  fi
  if [ ! -f "$expected" ]; then
    fail "$name: no entry at $expected; found: $(cd "$work/$name" && find . -name '*.service')"
    return
  fi
  local want
  want=$(printf 'DisplayName=%s\nStartType=3\nArg=%s/TamselServer\nArg=/SERVICE' \
    "$(basename "$expected" .service)" "$tree/server/bin")
  if [ "$(cat "$expected")" != "$want" ]; then
    fail "$name: the entry reads: $(cat "$expected")"
  fi
  if [ "$(cd "$printed" && pwd)" != "$(cd "$(dirname "$expected")" && pwd)" ]; then
    fail "$name: the script printed $printed"
  fi
  local others
  others=$(find "$work/$name" -name '*.service' ! -path "$expected")
  if [ -n "$others" ]; then
    fail "$name: other entries: $others"
  fi
  echo "ok: $name"
}

check_case relative 'ServiceName=Tamsel\nServiceRegistry=../elsewhere\n' \
  server/elsewhere/Tamsel.service
check_case absolute "ServiceName=Tamsel\nServiceRegistry=$work/absolute-registry\n" \
  "$work/absolute-registry/Tamsel.service"
check_case nested-relative 'ServiceName=Site1\nServiceRegistry=reg/one\n' \
  server/bin/reg/one/Site1.service
check_case quoted-crlf-bom '\xEF\xBB\xBF"ServiceName"="Quoted"\r\n"ServiceRegistry"="..\\\\quoted"\r\n' \
  server/quoted/Quoted.service
check_case backslashes 'ServiceName=Tamsel\nServiceRegistry=..\\back\\slashes\n' \
  server/back/slashes/Tamsel.service
check_case appdir-macro 'ServiceName=Tamsel\nServiceRegistry={AppDir}macro\n' \
  server/bin/macro/Tamsel.service
check_case last-line-wins \
  'ServiceRegistry=first\nServiceName=Tamsel\n;;;ServiceRegistry=commented\nServiceRegistry=second\n' \
  server/bin/second/Tamsel.service
check_case blanks-around '  ServiceName=Tamsel \n\t ServiceRegistry=  spaced  \t\n' \
  server/bin/spaced/Tamsel.service
check_case blank-before-equals-is-another-key \
  'ServiceName=Tamsel\nServiceRegistry=right\nServiceRegistry =wrong\n' \
  server/bin/right/Tamsel.service
check_case lone-cr-line-ends 'ServiceName=Tamsel\rServiceRegistry=../cr\r' \
  server/cr/Tamsel.service

# Without a registry setting or a usable name nothing is registered.
for settings in 'ServiceName=Tamsel\n' 'ServiceName=Tamsel\nServiceRegistry=\n' \
                'ServiceRegistry=../r\n' 'ServiceName=../x\nServiceRegistry=../r\n'; do
  tree=$(stage "refused-$RANDOM" "$settings")
  if "$script" "$tree/server/bin" >/dev/null 2>&1; then
    fail "refused: the script succeeded with $(printf '%q' "$settings")"
  elif [ -n "$(find "$tree" -name '*.service')" ]; then
    fail "refused: an entry was made with $(printf '%q' "$settings")"
  else
    echo "ok: refused $(printf '%q' "$settings")"
  fi
done

# An entry that is there already keeps the start type the operator chose.
tree=$(stage kept 'ServiceName=Tamsel\nServiceRegistry=../kept\n')
mkdir -p "$tree/server/kept"
printf 'DisplayName=Tamsel\nStartType=2\nArg=/elsewhere/TamselServer\nArg=/SERVICE\n' \
  >"$tree/server/kept/Tamsel.service"
"$script" "$tree/server/bin" >/dev/null || fail "kept: the script failed"
if grep -q 'StartType=2' "$tree/server/kept/Tamsel.service"; then
  echo "ok: an existing entry is kept"
else
  fail "kept: the entry was rewritten"
fi

exit $((failures > 0))
