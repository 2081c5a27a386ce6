#!/usr/bin/env bash
# Checks the package as users get it: `npm pack` in a clean clone of the
# committed tree (its prepack step builds the shipped binaries), the
# tarball's contents, and `npm install` of the tarball into an empty project
# on a PATH with no compiler, make or python, after which the package loads
# and hashes with its kernels chosen and with the portable ones forced (and
# with the arm64 one under qemu-aarch64,
# given VELMOR_ARM64_NODE). VELMOR_PREBUILD_ARM64=1 requires the arm64
# binary in the tarball.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

git clone -q --no-local "$root" "$work/clean"
(cd "$work/clean" && npm pack --pack-destination "$work" >"$work/pack.log" 2>&1) || { cat "$work/pack.log"; exit 1; }
tarball=$(ls "$work"/velmor-*.tgz)
tar tzf "$tarball" | sort >"$work/contents"

status=0
required=(package/prebuilds/linux-x64/node.napi.glibc.node
  package/LICENSE package/README.md package/lib/native.js package/index.js package/scripts/install.js
  package/scripts/sources.js package/scripts/lz4-text.ld package/binding.gyp package/velmor.gypi package/src/addon/entry.cc)
# Where the release is made with the arm64 cross build (as CI does).
[ "${VELMOR_PREBUILD_ARM64:-}" != 1 ] || required+=(package/prebuilds/linux-arm64/node.napi.glibc.node)
for f in "${required[@]}"; do
  grep -qxF "$f" "$work/contents" || { echo "missing from the tarball: $f"; status=1; }
done
if grep -E '^package/(test|bench|fuzz|sanitize|build|\.ci)/|^package/prebuilds/linux-x64/.*/' "$work/contents"; then
  echo "the lines above should not be in the tarball"
  status=1
fi
echo "tarball: $(basename "$tarball"), $(wc -l <"$work/contents") files, $(du -k "$tarball" | cut -f1) KiB"

# The same package with no prebuilt binaries, as on a platform they do not
# fit: the install succeeds (there is no install script), and the build from
# source, without a compiler or with one that finds no LZ4 or xxHash header,
# fails with one message that names what to install.
rm -rf "$work/clean/prebuilds"
mkdir -p "$work/bare"
(cd "$work/clean" && npm pack --ignore-scripts --pack-destination "$work/bare" >/dev/null 2>&1)
bare=$(ls "$work"/bare/velmor-*.tgz)

# A PATH with node, npm and a shell only.
mkdir -p "$work/bin" "$work/project"
for c in node npm sh bash env; do ln -s "$(readlink -f "$(command -v "$c")")" "$work/bin/$c"; done
echo '{ "name": "empty", "version": "1.0.0", "private": true }' >"$work/project/package.json"
start=$(date +%s%N)
(cd "$work/project" && env -i HOME="$HOME" PATH="$work/bin" CXX=false npm install --no-audit --no-fund "$tarball") \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
echo "npm install without a compiler: $((($(date +%s%N) - start) / 1000000)) ms"
[ ! -d "$work/project/node_modules/velmor/build" ] || { echo "the install built from source"; status=1; }
# Quiet: npm has no install script to warn about, and the package prints
# nothing of its own.
if grep -E '^npm (warn|WARN)|velmor:' "$work/install.log"; then
  echo "the install printed the lines above"
  status=1
fi

for row in "nocompiler|$work/bin|false|a C++20 compiler (false" "noheaders|$PATH|g++ -nostdinc|lz4.h (liblz4-dev), xxhash.h (libxxhash-dev)"; do
  IFS='|' read -r name path cxx expect <<<"$row"
  mkdir -p "$work/$name"
  echo '{ "name": "empty", "version": "1.0.0", "private": true }' >"$work/$name/package.json"
  if ! (cd "$work/$name" && env -i HOME="$HOME" PATH="$path" CXX="$cxx" npm install --no-audit --no-fund "$bare") \
    >"$work/$name.log" 2>&1; then
    cat "$work/$name.log"
    echo "$name: the install without prebuilt binaries failed"
    status=1
  elif (cd "$work/$name" && env -i HOME="$HOME" PATH="$path" CXX="$cxx" npm explore velmor -- npm run build-from-source) \
    >>"$work/$name.log" 2>&1; then
    echo "$name: the build from source without its tools succeeded"
    status=1
  elif ! grep -qF "$expect" "$work/$name.log" || ! grep -qF 'apt-get install build-essential python3 liblz4-dev libxxhash-dev' "$work/$name.log"; then
    cat "$work/$name.log"
    echo "$name: the message above does not say what to install"
    status=1
  else
    echo "$name: $(grep -m1 -o 'velmor: no prebuilt binary.*' "$work/$name.log")"
  fi
done

probe='const hex = require("velmor").xxh128("abc", "hex");
const files = require.cache[require.resolve("velmor/native")].children.map((m) => m.filename);
console.log(hex, files.pop().replace(/.*node_modules\/velmor\//, ""));'
for force in "" 1; do
  line=$(cd "$work/project" && env -i PATH="$work/bin" VELMOR_BASELINE="$force" node -e "$probe")
  echo "loaded with VELMOR_BASELINE='$force': $line"
  [ "${line%% *}" = 06b05ab6733a618578af5f94892f3950 ] || { echo "wrong digest"; status=1; }
  [ "${line#* }" = prebuilds/linux-x64/node.napi.glibc.node ] || { echo "loaded another file"; status=1; }
done
# The ES module entry of the installed package gives the same functions.
line=$(cd "$work/project" && env -i PATH="$work/bin" node --input-type=module -e 'import { xxh128, FileHashCache } from "velmor"; console.log(xxh128("abc", "hex"), typeof FileHashCache)')
echo "imported as an ES module: $line"
[ "$line" = "06b05ab6733a618578af5f94892f3950 function" ] || { echo "wrong ES module import"; status=1; }
# The same installed package on arm64, under qemu (where CI has the arm64
# Node: scripts/node-major.sh 22 DIR arm64): it loads the arm64 prebuild.
if [ -n "${VELMOR_ARM64_NODE:-}" ] && command -v qemu-aarch64 >/dev/null; then
  sysroot=/usr/aarch64-linux-gnu
  line=$(cd "$work/project" && env -i qemu-aarch64 -L "$sysroot" -E LD_LIBRARY_PATH="$sysroot/lib" \
    "$VELMOR_ARM64_NODE" -e "$probe")
  echo "loaded on arm64: $line"
  [ "$line" = "06b05ab6733a618578af5f94892f3950 prebuilds/linux-arm64/node.napi.glibc.node" ] \
    || { echo "wrong digest or binary on arm64"; status=1; }
fi
exit $status
