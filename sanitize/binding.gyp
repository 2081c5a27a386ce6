# The module built with AddressSanitizer and UndefinedBehaviorSanitizer, into
# sanitize/build. Used by the sanitizer test run. It links the shared LZ4.
{
  "variables": {
    "velmor_root": "<!(node -p \"require('path').resolve('..')\")",
    "velmor_prefix": "../",
    "velmor_werror%": 0,
    "velmor_static_lz4%": 0
  },
  "targets": [
    {
      "target_name": "velmor",
      "includes": ["../velmor.gypi"],
      "cflags": ["-O1", "-g", "-fsanitize=address,undefined", "-fno-sanitize-recover=undefined", "-fno-omit-frame-pointer"],
      "ldflags": ["-fsanitize=address,undefined"]
    }
  ]
}
