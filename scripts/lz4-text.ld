/* Where the x86-64 build places the code of Debian's liblz4.a (lz4.o):
   48 bytes past a 64-byte boundary, whatever the module's own code before
   it weighs. The object's code is only 16-byte aligned, so the linker
   otherwise puts it at one of four places modulo 64 by the accident of the
   sizes linked before it; at one of them (0 mod 64) LZ4_compress_fast's
   loop over incompressible input ran 20% slower on the AMD EPYC measured,
   in the module and in a plain C program alike (4 KiB blocks at 4.8 GB/s
   against 6.0, 64 KiB at 18.3 against 24). The other three measured alike;
   this is the one the build had when it was measured fast. GNU ld inserts
   this section after .text and keeps the rest of its default script. */
SECTIONS
{
  .text.lz4 : ALIGN(64)
  {
    . += 48;
    *liblz4.a:lz4.o(.text .text.*)
  }
}
INSERT AFTER .text;
