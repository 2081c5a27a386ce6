#!/usr/bin/env bash
# Builds the cache reader fuzz target (reader, hint planning, image builder) with libFuzzer, ASan and UBSan and runs
# it for the given number of seconds (default 60) over a freshly generated
# seed corpus. Exits non-zero when the fuzzer finds a crash or a broken
# property.
set -euo pipefail
seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
build="$here/build"
mkdir -p "$build/corpus" "$build/seeds"
node "$here/make-seeds.js" "$build/seeds"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$here/../src" "$here/cache_reader_fuzz.cc" "$here/../src/cache/cache_format.cc" \
  "$here/../src/cache/cache_reader.cc" "$here/../src/cache/cache_open_plan.cc" -llz4 \
  -o "$build/cache_reader_fuzz"
# The binary carries its own sanitizer runtime.
unset LD_PRELOAD
cd "$build"
./cache_reader_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$build/" corpus seeds
