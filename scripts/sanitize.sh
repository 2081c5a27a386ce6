#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer into
# sanitize/build and runs the whole test suite against that build. node itself
# is not sanitized: the sanitizer runtimes are preloaded, and leak detection
# stays off because node's own allocations would be reported. Every ASan or
# UBSan report fails the run, also one from a child process the tests start.
set -euo pipefail
cd "$(dirname "$0")/.."

npx node-gyp rebuild --nodedir="${npm_config_nodedir:-/usr}" -C sanitize -j "$(nproc)" >sanitize/build.log 2>&1 \
  || { cat sanitize/build.log; exit 1; }

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)

status=0
LD_PRELOAD="$asan:$ubsan" \
ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=0:log_path=$logs/asan" \
UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$logs/ubsan" \
VELMOR_ADDON_PATH="$PWD/sanitize/build/Release/velmor.node" \
VELMOR_SANITIZED=1 \
  node --test --test-concurrency=4 test/*.test.js || status=$?

if compgen -G "$logs/*" >/dev/null; then
  echo "sanitizer reports:" >&2
  cat "$logs"/* >&2
  exit 1
fi
exit "$status"
