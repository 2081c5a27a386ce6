# Two builds of the same sources: velmor_avx2 for processors with AVX2 and
# BMI2, velmor_baseline for every x86-64 processor (xxHash takes its SSE2
# path there). lib/native.js chooses between them at load time.
{
  "variables": {
    "velmor_root": "<!(node -p \"process.cwd()\")",
    "velmor_prefix": "",
    "velmor_werror%": 0,
    "velmor_static_lz4%": 1
  },
  "targets": [
    {
      "target_name": "velmor_avx2",
      "includes": ["velmor.gypi"],
      "cflags": ["-mavx2", "-mbmi2"]
    },
    {
      "target_name": "velmor_baseline",
      "includes": ["velmor.gypi"]
    }
  ]
}
