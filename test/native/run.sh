#!/usr/bin/env bash
# Builds and runs the native unit tests of the plain C++ parts (no Node-API).
# Each *_test.cc is compiled with the sources it names in its SOURCES line,
# into test/native/build. A binary is rebuilt only when its build command,
# its own sources or a header of src/ or test/native changed since it was
# built (a digest of all of them is kept beside it); the builds run in
# parallel.
set -euo pipefail
cd "$(dirname "$0")"
out=build
mkdir -p "$out"
cxx=${CXX_NATIVE_TESTS:-g++}
flags=(-std=c++20 -O1 -g -Wall -Wextra -fsanitize=address,undefined -fno-sanitize-recover=undefined)
# The module's AVX2 code paths where the processor has them; the tests also
# run on one without.
if grep -qw avx2 /proc/cpuinfo 2>/dev/null; then flags+=(-mavx2); fi
headers=$(find ../../src . -name '*.h' | LC_ALL=C sort)

build() {
  local t=$1 bin=$2 key=$3
  shift 3
  rm -f "$bin.key"
  "$cxx" "${flags[@]}" -o "$bin" "$t" "$@" -llz4 -lpthread && echo "$key" >"$bin.key"
}

pids=()
bins=()
for t in *_test.cc; do
  bin="$out/${t%.cc}"
  extra=()
  for s in $(sed -n 's#^// SOURCES: ##p' "$t"); do extra+=("../../$s"); done
  # shellcheck disable=SC2086
  key=$( (echo "$cxx ${flags[*]}"; "$cxx" --version | head -1; cat "$t" "${extra[@]}" $headers) | sha256sum | cut -d' ' -f1)
  bins+=("$bin")
  if [ -x "$bin" ] && [ "$(cat "$bin.key" 2>/dev/null)" = "$key" ]; then continue; fi
  build "$t" "$bin" "$key" "${extra[@]}" &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
[ "$status" -eq 0 ] || exit 1
for bin in "${bins[@]}"; do "$bin" || status=1; done
exit $status
