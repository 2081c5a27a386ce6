# The module built with AddressSanitizer and UndefinedBehaviorSanitizer, into
# sanitize/build. Used by the sanitizer test run.
{
  "variables": {
    "velmor_root": "<!(node -p \"require('path').resolve('..')\")",
    "velmor_prefix": "../"
  },
  "targets": [
    {
      "target_name": "velmor_avx2",
      "includes": ["../velmor.gypi"],
      "cflags": ["-O1", "-g", "-fsanitize=address,undefined", "-fno-sanitize-recover=undefined", "-fno-omit-frame-pointer"],
      "ldflags": ["-fsanitize=address,undefined"]
    }
  ]
}
