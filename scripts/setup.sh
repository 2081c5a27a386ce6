#!/usr/bin/env bash
# Installs what the module needs on a fresh Debian machine and builds it:
# the compiler, xxHash and LZ4 (headers, LZ4's static library, and the
# command lines the tests use as references), then the npm packages, then
# the module's builds in build/Release. Safe and quick to run again: apt is
# asked only for missing packages, npm only when package.json or
# package-lock.json changed since the last install, and the build compiles
# only what changed (make), configuring again only when the gyp files or the
# Node.js version did. The fuzzer's clang and the CI's other tools are
# installed by .ci/run, where they are used.
#
# The build's output goes to build.log and is shown only when it
# fails; VELMOR_BUILD_VERBOSE=1 shows it as it runs.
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

# npm keeps its record of the installed tree in node_modules/.package-lock.json.
installed=node_modules/.package-lock.json
if [ ! -f "$installed" ] || [ package.json -nt "$installed" ] || [ package-lock.json -nt "$installed" ]; then
  # The package's own install step would build from source every time; the
  # build below does it once and then only what changed.
  npm install --no-audit --no-fund --ignore-scripts --loglevel=error
fi

verbose=${VELMOR_BUILD_VERBOSE:-}
[ "$verbose" != 0 ] || verbose=""
log=build.log
nodedir=${npm_config_nodedir:-$(npm config get nodedir 2>/dev/null | grep -v '^null$\|^undefined$' || true)}
gyp=(node node_modules/node-gyp/bin/node-gyp.js ${nodedir:+--nodedir="$nodedir"})
# What a configured build depends on besides the sources' contents, which
# make follows: the gyp files and the list of sources (a file added or
# removed needs a new Makefile).
stamp="$(node --version) $nodedir $( (cat binding.gyp velmor.gypi; node scripts/sources.js) | cksum)"
run() {
  if [ -n "$verbose" ]; then
    "$@" 2>&1 | tee -a "$log"
    return "${PIPESTATUS[0]}"
  fi
  "$@" >>"$log" 2>&1
}
: >"$log"
status=0
if [ ! -f build/Makefile ] || [ "$(cat build/setup.stamp 2>/dev/null)" != "$stamp" ]; then
  echo "velmor: configuring and building the module (output in $log)"
  run "${gyp[@]}" rebuild -j max || status=$?
  [ "$status" -ne 0 ] || echo "$stamp" >build/setup.stamp
else
  run "${gyp[@]}" build -j max || status=$?
fi
if [ "$status" -ne 0 ]; then
  [ -n "$verbose" ] || cat "$log" >&2
  echo "velmor: the build failed (exit code $status); its output is above and in $log" >&2
  exit "$status"
fi
