#!/bin/sh
# Installs what a fresh Debian machine lacks to build and test quillmoss.
set -e
packages="cmake g++ make googletest libgtest-dev libbenchmark-dev clang libclang-rt-14-dev libeigen3-dev"
missing=""
for p in $packages; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq $missing
fi
