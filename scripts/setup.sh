#!/usr/bin/env bash
# Installs everything a fresh Debian machine needs to build, test and run the module.
# Idempotent: apt-get runs only when a package is missing, pip only installs what differs.
set -euo pipefail
cd "$(dirname "$0")/.."

debian_packages=(
  build-essential pkg-config
  libeigen3-dev libprotobuf-dev protobuf-compiler libpcre2-dev libfmt-dev libnlopt-dev
  libboost1.81-dev libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev
)

missing=()
for p in "${debian_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

PYTHON=${PYTHON:-python3}
"$PYTHON" -m pip install --quiet --disable-pip-version-check -r requirements-dev.txt
