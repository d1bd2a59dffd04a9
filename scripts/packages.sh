#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running the
# system need, skipping those already present. Sourced by test.sh and run.sh.
qorv_packages=(
  g++ cmake make pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsqlcipher-dev libtinyxml2-dev libsodium-dev
  libfltk1.3-dev xvfb x11-apps xauth imagemagick libicu-dev
  python3-jieba wamerican
  curl chromium chromium-driver python3-selenium fonts-wqy-zenhei
  nodejs
  python3-ephem
  python3
  libfontconfig-dev libx11-dev
  zlib1g-dev libssl-dev sqlite3 redis-server redis-tools
  xdotool
)

qorv_install_packages() {
  local missing=()
  local p
  for p in "${qorv_packages[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "Installing: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
