#!/usr/bin/env bash
# Builds the module with warnings as errors, with the C and
# C++ compilers given (gcc and g++ by default), into build/Release.
# Usage: scripts/werror.sh [CC CXX]
set -euo pipefail
cd "$(dirname "$0")/.."
export CC=${1:-gcc} CXX=${2:-g++}
GYP_DEFINES="velmor_werror=1" npx node-gyp rebuild -j max --nodedir="${npm_config_nodedir:-/usr}" >"build-$CC.log" 2>&1 \
  || { cat "build-$CC.log"; exit 1; }
echo "$CXX: built without warnings"
