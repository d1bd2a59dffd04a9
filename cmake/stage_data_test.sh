#!/usr/bin/env bash
# Builds a small project that stages a data folder of its own through
# cmake/stage_data.cmake, as the tree stages data/, and checks what each
# build copies: everything the first time, nothing when nothing changed,
# only the changed file after an edit; an added file arrives, a removed
# one leaves the stage (also from a joined translation table), and a file
# that something else wrote into the stage stays.
#
# Usage: cmake/stage_data_test.sh [generator]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
generator=${1:-Unix Makefiles}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=$work/data
stage=$work/build/stage
failures=0

fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

put() {
  mkdir -p "$(dirname "$data/$1")"
  printf '%s' "$2" >"$data/$1"
}
put lang/lang.ini $'[Languages]\nchs=Chinese\n'
put lang/qorv/a.chs 'A=1'
put lang/qorv/b.chs 'B=2'
put lang/tamsel/x.chs 'X=3'
put lang/tamsel/.keep ''
put server/ContentTypes.txt 'html=text/html'
put server/.keep ''
put TamselWWW/Index.html '<p>index</p>'
put TamselWWW/images/robot.png 'png'
put WWW/.keep ''
put words/README.md 'not staged'
put words/enu/ignore_words.txt 'the'

cat >"$work/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(StageDataTest NONE)
include("$here/stage_data.cmake")
qorv_stage_data(stage_data "$data" "$stage")
EOF

build() {
  cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
}
# The files of the stage with their modification times (nanoseconds).
times() {
  (cd "$stage" && find . -type f -printf '%T@ %p\n' | sort -k2)
}
# The staged files a build reported copying.
copied() {
  grep -o 'Staging [^ ]*' "$work/build.log" | sed 's/^Staging //' | sort | tr '\n' ' ' || true
}
expect_file() {
  if [ ! -f "$stage/$1" ]; then
    fail "$1 is not staged"
  elif [ "$(cat "$stage/$1")" != "$2" ]; then
    fail "$1 holds '$(cat "$stage/$1")', not '$2'"
  fi
}
expect_copied() {
  local got
  got=$(copied)
  [ "$got" = "$1" ] || fail "$2: the build copied '$got', expected '$1'"
}

cmake -S "$work" -B "$work/build" -G "$generator" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
build
expect_file lang/lang.ini $'[Languages]\nchs=Chinese'
expect_file lang/qorv_lang.chs $'A=1\nB=2'
expect_file lang/tamsel_lang.chs 'X=3'
expect_file server/bin/ContentTypes.txt 'html=text/html'
expect_file TamselWWW/Index.html '<p>index</p>'
expect_file TamselWWW/images/robot.png 'png'
expect_file words/enu/ignore_words.txt 'the'
for left in server/bin/.keep WWW/.keep words/README.md lang/tamsel/.keep; do
  [ ! -e "$stage/$left" ] || fail "$left is staged"
done
# What a program or run.sh writes into the stage.
printf 'ServiceName=Tamsel\n' >"$stage/server/bin/SystemConfig.cfg"

# Nothing changed: nothing copied, no file of the stage touched.
before=$(times)
build
expect_copied "" "a second build"
[ "$(times)" = "$before" ] || fail "a second build touched the stage: $(diff <(echo "$before") <(times))"

# One file changed: that file only.
put TamselWWW/Index.html '<p>new index</p>'
build
expect_copied "TamselWWW/Index.html " "after an edit"
expect_file TamselWWW/Index.html '<p>new index</p>'
changed=$(diff <(echo "$before") <(times) | grep -c '^>' || true)
[ "$changed" = 1 ] || fail "an edit of one file changed $changed files of the stage"

# A file added, a fragment and a file removed.
put server/SampleAnswers.txt 'Q: hello'
rm "$data/lang/qorv/b.chs" "$data/TamselWWW/images/robot.png"
build
expect_file server/bin/SampleAnswers.txt 'Q: hello'
expect_file lang/qorv_lang.chs 'A=1'
[ ! -e "$stage/TamselWWW/images/robot.png" ] || fail "a file removed from the data stays staged"
expect_file server/bin/SystemConfig.cfg 'ServiceName=Tamsel'

# And again nothing to do.
before=$(times)
build
expect_copied "" "a build after the changes"
[ "$(times)" = "$before" ] || fail "a build after the changes touched the stage"

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "stage data: every build copied only what changed"
