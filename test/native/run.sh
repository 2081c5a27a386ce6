#!/usr/bin/env bash
# Builds and runs the native unit tests of the plain C++ parts (no Node-API).
# Each *_test.cc is compiled with the sources it names in its SOURCES line.
set -euo pipefail
cd "$(dirname "$0")"
out=../../build/native-tests
mkdir -p "$out"
status=0
for t in *_test.cc; do
  srcs=$(sed -n 's#^// SOURCES: ##p' "$t")
  bin="$out/${t%.cc}"
  extra=()
  for s in $srcs; do extra+=("../../$s"); done
  g++ -std=c++20 -O1 -g -mavx2 -Wall -Wextra -fsanitize=address,undefined -fno-sanitize-recover=undefined \
    -o "$bin" "$t" "${extra[@]}" -llz4 -lpthread
  "$bin" || status=1
done
exit $status
