// The reader of git's index file ($GIT_DIR/index): the paths git tracks, in
// index order, with their modes. Written from gitformat-index(5).
//
// Plain C++ with plain inputs (no Node-API). Every offset and length in the
// image is untrusted: the reader never reads past `size`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::scan {

/// Per-entry flags that matter to a walker.
enum IndexEntryFlag : uint8_t {
    kIndexSkipWorktree = 1,  // the skip-worktree bit (sparse checkout): the file is usually absent
    kIndexIntentToAdd = 2,   // "git add -N": tracked, no content staged yet
    kIndexConflicted = 4,    // the path had entries at stages 1-3 (a merge conflict)
};

/// The entries of one index, collapsed to one per path. Entry i's path is
/// bytes[(i ? ends[i - 1] : 0) .. ends[i]) (no NUL, no leading '/'); its
/// mode is modes[i] (0100644, 0100755, 0120000 a symbolic link, 0160000 a
/// submodule), its IndexEntryFlag bits are flags[i], and stages[i] is how
/// many entries the index holds for the path (1, or one per stage of a path
/// in conflict).
struct IndexEntries {
    std::string bytes;
    std::vector<uint32_t> ends;
    std::vector<uint32_t> modes;
    std::vector<uint8_t> flags;
    std::vector<uint8_t> stages;

    size_t size() const { return ends.size(); }
    std::string_view path(size_t i) const {
        size_t start = i ? ends[i - 1] : 0;
        return std::string_view(bytes).substr(start, ends[i] - start);
    }
    void clear();
};

/// Reads a whole index image of `size` bytes: versions 2, 3 (extended flags)
/// and 4 (path prefix compression); optional extensions skipped by their
/// length; the stages of one conflicted path collapsed into one entry (the
/// mode of its first stage) flagged kIndexConflicted; in index order, which
/// is bytewise sorted. The trailing SHA-1 of everything before it is
/// verified (an all-zero one, written with index.skipHash, is accepted), and
/// the entries must be sorted with well-formed names, so a damaged image is
/// an error rather than a different list. Returns null on success, else a
/// static message saying why, with `out` left empty: a split index ("link"
/// extension), a sparse index ("sdir" extension or a directory entry), a
/// bad signature, an unsupported version, a truncated image, a bad checksum,
/// an unknown required extension, a malformed entry. The index of a
/// repository with SHA-256 object names is not read (its checksum does not
/// verify as SHA-1). Never reads past `size`.
const char* readIndex(const uint8_t* data, size_t size, IndexEntries& out);

namespace detail {
/// The SHA-1 digest of `size` bytes into `out`, as readIndex() checks the
/// index's checksum: with the x86 SHA extensions where the processor has
/// them and `allowHardware`, else portable code. Exposed for the tests.
void sha1(const uint8_t* data, size_t size, uint8_t out[20], bool allowHardware);
}  // namespace detail

}  // namespace velmor::scan
