{
  "variables": {
    "velmor_root": "<!(node -p \"process.cwd()\")",
    "velmor_prefix": ""
  },
  "targets": [
    {
      "target_name": "velmor_avx2",
      "includes": ["velmor.gypi"]
    }
  ]
}
