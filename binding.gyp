# One build of the sources, for the baseline of the target architecture:
# on x86-64 only the XXH3 kernels that gain from wider vectors are compiled
# for AVX2 and AVX-512 (function by function, src/hash/wide_hash.cc) and
# chosen at load time from CPUID and XCR0, so the one file runs on every
# x86-64 processor; on arm64 xxHash's NEON path is part of the base
# architecture.
{
  "variables": {
    "velmor_root": "<!(node -p \"process.cwd()\")",
    "velmor_prefix": "",
    "velmor_werror%": 0,
    "velmor_static_lz4%": 1
  },
  "targets": [
    {
      "target_name": "velmor",
      "includes": ["velmor.gypi"]
    }
  ]
}
