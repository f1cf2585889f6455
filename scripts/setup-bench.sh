#!/usr/bin/env bash
# Installs the peers the benchmark compares with (FLANN's kd-tree, hnswlib).
# They are for bench/ only: nothing in the product links them.
set -euo pipefail
missing=()
for pkg in libflann-dev libhnswlib-dev liblz4-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
