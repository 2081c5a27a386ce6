#!/usr/bin/env bash
# Installs what the module needs on a fresh Debian machine and builds it:
# the compiler, xxHash and LZ4 (headers, LZ4's static library, and the
# command lines the tests use as references), then the npm packages, whose
# install step builds both builds of the module into build/Release. Safe to
# run again. The fuzzer's clang and the CI's other tools are installed by
# .ci/run, where they are used.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential python3 libxxhash-dev liblz4-dev xxhash lz4)
bash scripts/apt.sh "${packages[@]}"

# The build takes Node's headers from the system's Node where npm has no
# nodedir of its own, as there is no network to fetch them from.
if [ -z "${npm_config_nodedir:-}" ] && [ -z "$(npm config get nodedir 2>/dev/null | grep -v '^null$\|^undefined$')" ] \
  && [ -f /usr/include/node/node_api.h ]; then
  export npm_config_nodedir=/usr
fi
npm install --no-audit --no-fund
