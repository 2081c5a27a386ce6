// The few keys of git's configuration files that decide which files git
// ignores, core.excludesFile and core.ignoreCase, and how it prints their
// names, core.quotePath. Written from
// git-config(1).
//
// Plain C++ with plain inputs (no Node-API); reading the files (those that
// include.path names too, through ConfigIncludes) and "~/" expansion are the
// caller's. includeIf is not followed.
#pragma once

#include <string>
#include <string_view>

namespace velmor::scan {

/// The settings read so far. `has*` tells whether a file set the key.
struct GitSettings {
    std::string excludesFile;  // core.excludesFile as written (after unquoting), "~/" not expanded
    bool hasExcludesFile = false;
    bool ignoreCase = false;  // core.ignoreCase
    bool hasIgnoreCase = false;
    bool quotePath = true;  // core.quotePath: names with bytes from 0x80 up are quoted
    bool hasQuotePath = false;
};

/// Applies the [core] excludesFile, ignoreCase and quotePath keys of one config file's
/// `text` over `settings`; call it for each file in git's order (system,
/// user, repository), so the later file, and within a file the later line,
/// wins. Section and key names are case-insensitive; a subsection
/// ([core "x"]) is another section and is skipped. Values follow git's
/// syntax: surrounding whitespace trimmed, double quotes, the escapes for a
/// quote, a backslash, newline, tab and backspace, a backslash at the end of
/// a line continues the value, and '#' or ';' outside quotes starts a
/// comment. ignoreCase and quotePath take git's boolean spellings (true/yes/on/1,
/// false/no/off/0, the empty value, a bare key for true, other integers by
/// their value); a value that is not a boolean leaves the setting unchanged.
/// A malformed line is skipped; the rest of the file is still read.
void applyConfig(std::string_view text, GitSettings& settings);

/// Reads the files that include.path names, for applyConfig().
class ConfigIncludes {
public:
    virtual ~ConfigIncludes() = default;
    /// The text of the file that `path` (the include.path value, unquoted)
    /// names, as seen from the config file `from`: a relative `path` is
    /// relative to the directory of `from`, and "~/" is the home directory.
    /// Sets `file` to that file's path, the `from` of the includes inside
    /// it. False when it cannot be read: git skips an include it cannot
    /// find.
    virtual bool read(std::string_view path, std::string_view from, std::string& file, std::string& text) = 0;
};

/// As applyConfig() above, and each include.path is read through `includes`
/// and applied where it stands, as if its text were written there; `file`
/// is the path `text` was read from. Includes nest up to 10 deep; past
/// that (where git refuses the configuration) no further include is
/// followed.
void applyConfig(std::string_view text, GitSettings& settings, ConfigIncludes& includes, std::string_view file);

}  // namespace velmor::scan
