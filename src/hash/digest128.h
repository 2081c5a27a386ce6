// Digest128: the 16-byte form in which every digest function writes an
// XXH3-128 value (seed 0) into a JavaScript buffer, and the output check
// shared by the functions that write a digest at an offset. Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wide_hash.h"

namespace velmor {

constexpr size_t kDigestSize = 16;

/// Writes `hash` at `destination` in canonical big-endian form: bytes 0-7
/// are the high half, most significant byte first, bytes 8-15 the low half.
/// `destination` needs no alignment; exactly 16 bytes are written.
inline void writeDigest128(uint8_t* destination, XXH128_hash_t hash) {
    uint64_t halves[2] = {__builtin_bswap64(hash.high64), __builtin_bswap64(hash.low64)};
    std::memcpy(destination, halves, kDigestSize);
}

/// XXH3-128 of `length` bytes at `data` (seed 0), written as a Digest128.
inline void digestBytes(const void* data, size_t length, uint8_t* destination) {
    writeDigest128(destination, hash128(data, length));
}

/// True when 16 bytes fit at `offset` in an output of `length` bytes. The sum
/// offset + 16 is never formed, so it cannot wrap.
inline bool digestFits(size_t length, uint64_t offset) { return offset <= length && length - offset >= kDigestSize; }

}  // namespace velmor
