# Two builds of the same sources on x86-64: velmor_avx2 for processors with
# AVX2 and BMI2, velmor_baseline for every x86-64 processor (xxHash takes
# its SSE2 path there). lib/native.js chooses between them at load time.
# Elsewhere (arm64: xxHash's NEON path, part of the base architecture) the
# baseline build is the only one.
{
  "variables": {
    "velmor_root": "<!(node -p \"process.cwd()\")",
    "velmor_prefix": "",
    "velmor_werror%": 0,
    "velmor_static_lz4%": 1
  },
  "targets": [
    {
      "target_name": "velmor_baseline",
      "includes": ["velmor.gypi"]
    }
  ],
  "conditions": [
    ["target_arch=='x64'", {
      "targets": [
        {
          "target_name": "velmor_avx2",
          "includes": ["velmor.gypi"],
          "cflags": ["-mavx2", "-mbmi2"]
        }
      ]
    }]
  ]
}
