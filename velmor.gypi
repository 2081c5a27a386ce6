# Settings shared by the release builds (binding.gyp) and the sanitizer
# build (sanitize/binding.gyp). Each of them sets velmor_root to the
# project's absolute path and velmor_prefix to the way from the gyp file
# to the project root; the sources are listed from there.
#
# velmor_werror=1 turns warnings into errors (the CI builds with gcc and
# clang). velmor_static_lz4=1 links LZ4 into the module from Debian's
# position-independent liblz4.a and keeps its symbols private, so that the
# module loads on a machine without liblz4, at a fixed place on x86-64
# (scripts/lz4-text.ld says why); xxHash is compiled in from its
# header (src/hash/xxh.h). The C++ runtime stays shared: linking it in would
# raise the glibc the module needs from 2.34 to 2.36.
{
  "sources": [
    "<!@(node <(velmor_root)/scripts/sources.js <(velmor_prefix))"
  ],
  "include_dirs": [
    "<!(node -p \"require('node-addon-api').include_dir\")"
  ],
  "defines": [
    "NAPI_VERSION=8",
    "NAPI_DISABLE_CPP_EXCEPTIONS",
    "NODE_ADDON_API_DISABLE_DEPRECATED",
    "NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS"
  ],
  "cflags!": ["-O2", "-O0"],
  "cflags_cc!": ["-std=gnu++17", "-std=c++17", "-O2", "-O0"],
  "cflags": ["-O3", "-Wall", "-Wextra", "-fvisibility=hidden", "-fno-exceptions"],
  "cflags_cc": ["-std=c++20", "-fvisibility-inlines-hidden"],
  "conditions": [
    ["velmor_werror==1", {
      "cflags": ["-Werror"]
    }],
    ["velmor_static_lz4==1", {
      "libraries": ["-l:liblz4.a", "-lpthread"],
      "ldflags": ["-Wl,--exclude-libs,ALL"],
      "conditions": [
        ["target_arch=='x64'", {
          "ldflags": ["-Wl,-T,<(velmor_root)/scripts/lz4-text.ld"]
        }]
      ]
    }, {
      "libraries": ["-llz4", "-lpthread"]
    }]
  ]
}
