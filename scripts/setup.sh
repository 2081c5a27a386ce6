#!/usr/bin/env bash
# Installs what the module needs on a fresh Debian machine and builds it:
# the compiler, xxHash and LZ4 (headers and command-line references), clang's
# fuzzing runtime, then the npm packages, whose install step builds
# build/Release/velmor_avx2.node. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential python3 libxxhash-dev liblz4-dev xxhash lz4 clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

npm install --no-audit --no-fund
