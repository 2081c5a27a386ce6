// The matcher of git's ignore rules: one compiled rule file (a .gitignore,
// $GIT_DIR/info/exclude, core.excludesFile, or a list of patterns given as an
// option) and the verdict of its last matching line for a path.
//
// Plain C++ with plain inputs (no Node-API): the walker asks about every
// directory before it enters it and about every file, so each line is
// compiled once and a match never allocates.
//
// What a RuleList does not do: it knows nothing of other rule files and of
// the directories above a path. git's rule that "it is not possible to
// re-include a file if a parent directory of that file is excluded" is the
// walker's: it asks about a directory before entering it and never asks about
// a path below an ignored one.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::scan {

/// What a rule list says about a path: no line matches, the last matching
/// line ignores it, or the last matching line is a negation ("!pattern").
enum class Verdict : uint8_t { kNone, kIgnored, kIncluded };

class RuleList {
public:
    RuleList() = default;

    /// Compiles `text` in gitignore format: one pattern a line, blank lines and
    /// "#" comments skipped, "\#" and "\!" for a leading literal, trailing
    /// spaces trimmed unless escaped with a backslash, a UTF-8 byte order mark
    /// at the start skipped, "\r\n" line ends accepted as "\n". A run of two
    /// or more stars crosses '/' as git matches it: at the end of a pattern
    /// that holds a '/', and before a '/' where it follows another '/' or the
    /// pattern's literal head; elsewhere it is one '*'. `base` is the
    /// directory the rules apply to, relative to the repository root: "" for
    /// the root, else ending in '/'. `ignoreCase` (core.ignoreCase) folds
    /// the path's ASCII capitals to small letters before it is compared, as
    /// git does (so an escaped capital or a capital in brackets never
    /// matches; a range in brackets also takes a small letter's capital).
    /// Never fails: a line that can match nothing (an unterminated "[", a
    /// trailing backslash, a crossing pattern of more than 4,095 tokens) is
    /// kept and never matches.
    static RuleList parse(std::string_view text, std::string_view base, bool ignoreCase);

    /// True when the text held no pattern (only blank lines and comments).
    bool empty() const { return rules_.empty(); }

    /// The number of patterns compiled.
    size_t size() const { return rules_.size(); }

    /// The directory the rules apply to, as given to parse().
    std::string_view base() const { return base_; }

    /// The verdict of the last line that matches `path` (relative to the
    /// repository root, no leading or trailing '/', no empty component),
    /// which is a directory when `isDir`. kNone when no line matches or
    /// `path` is not below `base`. Never allocates; never reads outside
    /// `path`.
    Verdict match(std::string_view path, bool isDir) const { return matchLine(path, isDir, nullptr); }

    /// As match(), and sets `*line` to the 1-based line number in `text` of
    /// the deciding pattern (untouched when the verdict is kNone).
    Verdict matchLine(std::string_view path, bool isDir, uint32_t* line) const;

    /// As match(), for a `path` the caller knows to start with base() (the
    /// walker asks the lists of a path's own directories), whose last
    /// component starts at `nameStart`: the prefix is not compared again,
    /// nor the last '/' looked for once per list.
    Verdict matchBelowBase(std::string_view path, size_t nameStart, bool isDir) const {
        if (path.size() <= base_.size() || rules_.empty()) return Verdict::kNone;
        return verdictOf(path.substr(base_.size()), path.substr(nameStart), isDir, nullptr);
    }

    /// The source text of the pattern on `line` (as matchLine() reports it),
    /// after trimming; empty when no pattern was compiled from that line.
    std::string_view patternOnLine(uint32_t line) const;

private:
    struct Compiler;
    /// One element of a compiled pattern.
    struct Token {
        uint8_t op;    // a TokenOp
        uint8_t byte;  // kByte: the byte (folded to lower case with ignoreCase, unless escaped)
        uint32_t set;  // kSet: index into sets_
    };
    struct Rule {
        uint32_t line;    // 1-based line number in the text
        uint32_t source;  // the trimmed line: source_[source .. source + sourceLength)
        uint32_t sourceLength;
        uint32_t firstToken;  // the pattern: tokens_[firstToken .. firstToken + tokenCount)
        uint32_t tokenCount;
        uint32_t firstComponent;  // a glob's components: components_[firstComponent .. + componentCount)
        uint32_t componentCount;
        uint32_t cross;       // a crossing glob's state machine tables: cross_[cross ..)
        uint32_t crossWords;  // 64-bit words a state set takes
        uint32_t literal;     // a fast path's literal, or a glob's fixed first bytes: literals_[literal ..)
        uint32_t literalLength;
        uint32_t suffixLength;  // a glob's fixed last bytes, after its fixed first ones in literals_
        uint8_t kind;           // how it is matched (exact, suffix, prefix, every name, glob)
        bool negated;           // "!pattern"
        bool dirOnly;           // "pattern/"
        bool anchored;          // a '/' at the start or in the middle: matched against the path below base
        bool broken;            // can match nothing (an unterminated "[", a trailing backslash)
    };
    /// The tokens of one path component of a glob.
    struct Component {
        uint32_t first;
        uint32_t count;
    };

    Verdict verdictOf(std::string_view relative, std::string_view name, bool isDir, uint32_t* line) const;
    bool matches(const Rule& rule, std::string_view relative, std::string_view name) const;
    bool matchComponent(const Component& component, const char* name, size_t length) const;
    bool matchComponents(const Rule& rule, std::string_view path) const;
    bool matchCross(const Rule& rule, std::string_view path) const;

    std::string base_;
    std::string source_;
    std::string literals_;
    std::vector<Token> tokens_;
    std::vector<Component> components_;
    std::vector<uint64_t> cross_;  // the state machines' tables of crossing globs
    std::vector<std::array<uint64_t, 4>> sets_;
    std::vector<Rule> rules_;
    bool ignoreCase_ = false;
};

}  // namespace velmor::scan
