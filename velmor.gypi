# Settings shared by the release build (binding.gyp) and the sanitizer
# build (sanitize/binding.gyp). Each of them sets velmor_root to the
# project's absolute path and velmor_prefix to the way from the gyp file
# to the project root; the sources are listed from there.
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
  "cflags": ["-O3", "-mavx2", "-mbmi2", "-Wall", "-Wextra", "-fvisibility=hidden", "-fno-exceptions"],
  "cflags_cc": ["-std=c++20", "-fvisibility-inlines-hidden"],
  "libraries": ["-llz4", "-lpthread"]
}
