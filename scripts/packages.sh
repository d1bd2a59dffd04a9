#!/usr/bin/env bash
# Installs Debian packages, skipping those already present; installing
# needs root or sudo. Sourced by run.sh, test.sh and the scripts of
# scripts/ and bench/.
#
# qorv_run_packages: what building the programs in Release and running them
# need (run.sh); qorv_test_packages: what the tests and the benchmarks need
# besides (test.sh installs both lists): GoogleTest and Google Benchmark, the
# browser and its driver, Xvfb and the X tools of the display tests, Redis
# (a yardstick of the socket tests and benchmarks), Node.js (runs the pages'
# script), ICU and python3-ephem (calendar oracles), curl, ImageMagick,
# xdotool, SQLite's shell, zlib and OpenSSL (benchmark yardsticks).
qorv_run_packages=(
  g++ cmake make pkg-config
  libsqlcipher-dev libtinyxml2-dev libsodium-dev
  # The desktop manager's windows; a font with Chinese characters for its
  # Chinese texts.
  libfltk1.3-dev libfontconfig-dev libx11-dev fonts-wqy-zenhei
  # The engine's word lists are made at build time.
  python3 python3-jieba wamerican
)
qorv_test_packages=(
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb x11-apps xauth imagemagick xdotool libicu-dev
  curl chromium chromium-driver python3-selenium
  nodejs python3-ephem
  zlib1g-dev libssl-dev sqlite3 redis-server redis-tools
)

# qorv_install_packages [package ...]: installs what is missing of both
# lists and of the packages named (test.sh and the scripts' own tools).
qorv_install_packages() {
  qorv_install_missing "${qorv_run_packages[@]}" "${qorv_test_packages[@]}" "$@"
}

# qorv_install_run_packages: installs what is missing of the first list
# only (run.sh).
qorv_install_run_packages() {
  qorv_install_missing "${qorv_run_packages[@]}"
}

qorv_install_missing() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "Installing: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "Installing packages needs root: run this as root, or install sudo." >&2
      return 1
    fi
    sudo="sudo"
  fi
  $sudo apt-get update -qq >/dev/null
  $sudo env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
