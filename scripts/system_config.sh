#!/usr/bin/env bash
# Reading SystemConfig.cfg as the programs read it. Sourced by run.sh and
# scripts/register_service.sh.

# qorv_config_value FILE KEY: the value of the key: lines end at CR LF, LF
# or CR; a UTF-8 byte-order mark and the blanks and control characters
# around a line are dropped; ";;;" begins a comment; the key may stand in
# double quotes (as the manager saves the file), the value is trimmed and
# loses its double quotes and escapes (\r \n \\ \" \'); the last line of
# the key wins. Empty when the key or the file is missing.
qorv_config_value() {
  [ -f "$1" ] || return 0
  tr '\r' '\n' <"$1" | KEY="$2" LC_ALL=C awk '
    BEGIN { key = ENVIRON["KEY"] }
    NR == 1 { sub(/^\357\273\277/, "") }
    {
      line = $0
      gsub(/^[\001-\040]+|[\001-\040]+$/, "", line)
      if (substr(line, 1, 3) == ";;;") next
      if (index(line, key "=") == 1) {
        value = substr(line, length(key) + 2)
      } else if (index(line, "\"" key "\"=") == 1) {
        value = substr(line, length(key) + 4)
      } else {
        next
      }
      gsub(/^[\001-\040]+|[\001-\040]+$/, "", value)
      if (length(value) >= 2 && substr(value, 1, 1) == "\"" && substr(value, length(value)) == "\"") {
        inner = substr(value, 2, length(value) - 2)
        value = ""
        for (i = 1; i <= length(inner); i++) {
          c = substr(inner, i, 1)
          n = substr(inner, i + 1, 1)
          if (c == "\\" && n == "r") { value = value "\r"; i++ }
          else if (c == "\\" && n == "n") { value = value "\n"; i++ }
          else if (c == "\\" && (n == "\\" || n == "\"" || n == "\047")) { value = value n; i++ }
          else value = value c
        }
      }
      found = value
    }
    END { printf "%s", found }'
}
