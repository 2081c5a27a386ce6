#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer, ASan and UBSan and runs each of
# them over a freshly generated seed corpus, splitting the given number of
# seconds (default 60) between them:
# - cache_reader_fuzz: the cache reader, hint planning and image builder;
# - ignore_rules_fuzz: the ignore-rule matcher (random rule text and paths);
# - git_index_fuzz: the index reader (random images, seeded with indexes git
#   writes where git is installed);
# - git_config_fuzz: the config reader.
# Exits non-zero when a fuzzer finds a crash or a broken property.
set -euo pipefail
seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
build="$here/build"
src="$here/../src"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$src")
targets=(cache_reader_fuzz ignore_rules_fuzz git_index_fuzz git_config_fuzz)
for t in "${targets[@]}"; do mkdir -p "$build/corpus-$t" "$build/seeds-$t"; done
# The cache reader's corpus keeps its old folders.
mkdir -p "$build/corpus" "$build/seeds"

node "$here/make-seeds.js" "$build/seeds"
printf '\0*.log\n!keep.log\nbuild/\n/dist\ndocs/**/*.md\n[a-c]?x\\ \n\0a.log\0keep.log\0/build\0dist\0docs/a/b/c.md\0bzx \0' \
  >"$build/seeds-ignore_rules_fuzz/plain"
printf '\3**/Node_Modules/\nsrc/**\n*.[!o]\n\0/node_modules\0a/NODE_MODULES/x\0src/a/b\0x.c\0' \
  >"$build/seeds-ignore_rules_fuzz/case"
printf '[core]\n\texcludesFile = "~/.gitignore" ; c\n\tignoreCase = yes\n[core "x"]\nignorecase = 0\n' \
  >"$build/seeds-git_config_fuzz/plain"
if command -v git >/dev/null 2>&1; then
  repo=$(mktemp -d)
  (
    cd "$repo"
    export GIT_CONFIG_NOSYSTEM=1 HOME="$repo" GIT_AUTHOR_NAME=f GIT_AUTHOR_EMAIL=f@f GIT_COMMITTER_NAME=f GIT_COMMITTER_EMAIL=f@f
    git init -q .
    mkdir -p a/b c
    for f in a/x a/b/y c/z top 'sp ace'; do echo "$f" >"$f"; done
    git add -A && git commit -qm seed
    cp .git/index "$build/seeds-git_index_fuzz/v2"
    blob=$(git hash-object -w top)
    printf '100644 %s 1\tm\n100644 %s 2\tm\n100644 %s 3\tm\n' "$blob" "$blob" "$blob" | git update-index --index-info
    echo n >n && git add -N n && git update-index --skip-worktree a/x
    cp .git/index "$build/seeds-git_index_fuzz/v3"
    git update-index --index-version 4
    cp .git/index "$build/seeds-git_index_fuzz/v4"
  )
  rm -rf "$repo"
fi

for t in cache_reader_fuzz ignore_rules_fuzz git_index_fuzz git_config_fuzz; do
  case $t in
    cache_reader_fuzz)
      sources=("$src/cache/cache_format.cc" "$src/cache/cache_reader.cc" "$src/cache/cache_open_plan.cc") ;;
    ignore_rules_fuzz) sources=("$src/scan/ignore_rules.cc") ;;
    git_index_fuzz) sources=("$src/scan/git_index.cc") ;;
    git_config_fuzz) sources=("$src/scan/git_config.cc") ;;
  esac
  clang++ "${flags[@]}" "$here/$t.cc" "${sources[@]}" -llz4 -o "$build/$t" &
done
wait_all() { local s=0; for p in $(jobs -p); do wait "$p" || s=1; done; return $s; }
wait_all

# The binaries carry their own sanitizer runtime.
unset LD_PRELOAD
share=$((seconds / ${#targets[@]}))
[ "$share" -ge 1 ] || share=1
cd "$build"
for t in "${targets[@]}"; do
  if [ "$t" = cache_reader_fuzz ]; then dirs=(corpus seeds); else dirs=("corpus-$t" "seeds-$t"); fi
  echo "== $t: $share s"
  "./$t" -max_total_time="$share" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/$t-" "${dirs[@]}"
done
