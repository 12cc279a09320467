#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need,
# and only those that are missing, so that it is quick on a ready machine.
set -euo pipefail

packages=(
  g++ make cmake pkg-config
  tcl8.6-dev tk8.6-dev tclx8.4-dev libx11-dev
  libgtest-dev libsqlite3-dev libsqlite3-tcl
  xvfb xauth x11-utils imagemagick
  clang libclang-rt-14-dev valgrind python3
  postgresql libpq-dev
  libedit-dev man-db groff-base
  tklib tcllib
  libssl-dev openssl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "== deps: every package needed is installed"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
