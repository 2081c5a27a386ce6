// Encoded path lists: each entry is the bytes of one path followed by one
// NUL byte. Bytes after the last NUL are not an entry; entries may be
// empty. Plain C++: the pool threads parse and read the lists in place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmor {

/// The entries of an encoded path list as pointers into the caller's bytes,
/// in list order. Entry i spans [starts[i], starts[i + 1] - 1); the byte at
/// starts[i + 1] - 1 is its NUL. Owns only the pointer array.
class PathTable {
public:
    PathTable() = default;
    PathTable(const PathTable&) = delete;
    PathTable& operator=(const PathTable&) = delete;
    ~PathTable() { clear(); }

    /// Finds the entries of `length` bytes at `data` (null or 0 give none).
    /// Returns false, with the table empty, when growing the pointer array
    /// fails. Never reads past `length` bytes.
    bool parse(const uint8_t* data, size_t length);

    /// Frees the pointer array; the table is then empty.
    void clear();

    size_t count() const { return count_; }
    /// Bytes of entry i without its NUL.
    size_t entryLength(size_t i) const { return static_cast<size_t>(starts_[i + 1] - starts_[i]) - 1; }
    const uint8_t* entry(size_t i) const { return starts_[i]; }

    /// Copies entry i with a terminating NUL into `out` of `capacity` bytes.
    /// Returns false when it does not fit. Reads only the entry's recorded
    /// bytes, so a list changed by its owner meanwhile is never read beyond
    /// its end.
    bool copyEntry(size_t i, char* out, size_t capacity) const;

private:
    const uint8_t** starts_ = nullptr;
    size_t count_ = 0;
};

}  // namespace velmor
