# The linux-arm64 build, cross-compiled on an x86-64 machine by
# scripts/prebuild.js into scripts/arm64/build, so that the x86-64 builds in
# build/Release stay as they are. The same sources and settings as the
# baseline build of binding.gyp; LZ4 is linked in from Debian's arm64
# liblz4.a (multiarch).
{
  "variables": {
    "velmor_root": "<!(node -p \"require('path').resolve('../..')\")",
    "velmor_prefix": "../../",
    "velmor_werror%": 0,
    "velmor_static_lz4%": 1
  },
  "targets": [
    {
      "target_name": "velmor_baseline",
      "includes": ["../../velmor.gypi"]
    }
  ]
}
