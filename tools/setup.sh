#!/bin/sh
# Installs the Debian packages that building, running and testing quillmoss need.
# Usage: tools/setup.sh [--fuzz]    --fuzz adds clang and its libFuzzer runtime (tools/fuzz-smoke.sh)
set -e

# One package a line; add new ones here.
packages="
cmake
g++
make
googletest
libgtest-dev
libbenchmark-dev
libcli11-dev
libtomlplusplus-dev
libnetcdf-dev
libhdf5-dev
libdeflate-dev
pkg-config
libssl-dev
libeigen3-dev
libboost-dev
pybind11-dev
python3-dev
python3-numpy
python3-pandas
python3-xarray
python3-netcdf4
python3-dask
python3-distributed
python3-matplotlib
python3-pytest
python3-scipy
python3-cftime
python3-zarr
python3-emcee
netcdf-bin
cdo
libudunits2-dev
libhwy-dev
"
fuzz_packages="
clang
libclang-rt-14-dev
"

for arg in "$@"; do
  case $arg in
    --fuzz) packages="$packages $fuzz_packages" ;;
    *) echo "usage: tools/setup.sh [--fuzz]" >&2; exit 2 ;;
  esac
done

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
