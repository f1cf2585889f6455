#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test Simdex.
# Safe to run again: it installs only missing packages.
set -euo pipefail

packages=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev python3
          python3-jsonschema libcli11-dev nlohmann-json3-dev gnuplot-nox wamerican
          python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest
          clang libclang-rt-dev python3-dask python3-distributed)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
