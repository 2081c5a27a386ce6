#include "ignore_rules.h"

#include <cstring>

namespace velmor::scan {

namespace {

enum TokenOp : uint8_t {
    kByte,     // one byte, compared folded with ignoreCase
    kAny,      // '?': any one byte of a component
    kSet,      // '[...]': one byte of a set
    kStar,     // '*' (or a run of them inside a component): any bytes of a component
    kSlash,    // '/': the end of a component
    kStarAll,  // "**" before a '/' or at the end: any bytes, '/' included; with
               // byte == 1 ("**/") it may also skip the '/' that follows it
};

enum RuleKind : uint8_t {
    kExact,   // a literal compared whole (with its slashes when anchored)
    kSuffix,  // "*literal", against the last component
    kPrefix,  // "literal*", against the last component
    kAll,     // "*", against the last component: every name
    kGlob,    // a glob whose stars stay within a component: the component matcher
    kCross,   // a glob with a "**" that crosses '/': the state machine
};

/// The longest crossing glob the state machine follows on the stack, in
/// 64-bit words of states (one more state than tokens: 4,095 tokens); a
/// longer one never matches.
constexpr uint32_t kMaxCrossWords = 64;

inline uint8_t fold(uint8_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

/// Compares `text` with a pattern's `literal`. With ignoreCase the text is
/// folded to lower case and the literal is as compiled: folded, but for the
/// bytes that were escaped, which git compares as written (so that an
/// escaped capital never matches).
inline bool equalLiteral(const char* text, const char* literal, size_t n, bool ignoreCase) {
    // The last bytes differ first where a name is set against a suffix
    // ("*.log") or a name of the same length: a call saved.
    if (!ignoreCase) return n == 0 || (text[n - 1] == literal[n - 1] && std::memcmp(text, literal, n - 1) == 0);
    for (size_t i = 0; i < n; i++) {
        if (fold(static_cast<uint8_t>(text[i])) != static_cast<uint8_t>(literal[i])) return false;
    }
    return true;
}

inline bool equalFolded(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (fold(static_cast<uint8_t>(a[i])) != fold(static_cast<uint8_t>(b[i]))) return false;
    }
    return true;
}

using ByteSet = std::array<uint64_t, 4>;

inline void addByte(ByteSet& set, uint8_t c) { set[c >> 6] |= uint64_t{1} << (c & 63); }
inline bool hasByte(const ByteSet& set, uint8_t c) { return (set[c >> 6] >> (c & 63)) & 1; }

/// The bytes of a POSIX character class name ("alpha" of "[:alpha:]");
/// false for a name that is not one.
bool addNamedClass(ByteSet& set, std::string_view name) {
    struct Named {
        const char* name;
        int (*test)(int);
    };
    static const Named kNamed[] = {
        {"alnum",
         [](int c) { return int((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')); }},
        {"alpha", [](int c) { return int((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')); }},
        {"blank", [](int c) { return int(c == ' ' || c == '\t'); }},
        {"cntrl", [](int c) { return int(c < 32 || c == 127); }},
        {"digit", [](int c) { return int(c >= '0' && c <= '9'); }},
        {"graph", [](int c) { return int(c > 32 && c < 127); }},
        {"lower", [](int c) { return int(c >= 'a' && c <= 'z'); }},
        {"print", [](int c) { return int(c >= 32 && c < 127); }},
        {"punct",
         [](int c) {
             return int(c > 32 && c < 127 &&
                        !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')));
         }},
        {"space", [](int c) { return int(c == ' ' || (c >= '\t' && c <= '\r')); }},
        {"upper", [](int c) { return int(c >= 'A' && c <= 'Z'); }},
        {"xdigit",
         [](int c) { return int((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')); }},
    };
    for (const Named& n : kNamed) {
        if (name != n.name) continue;
        for (int c = 0; c < 128; c++) {
            if (n.test(c)) addByte(set, static_cast<uint8_t>(c));
        }
        return true;
    }
    return false;
}

/// Reads the bracket expression that starts at p[i] == '['. On success sets
/// `set` and returns the index just past its ']'; returns 0 when it is not
/// terminated or names an unknown class (git then matches nothing).
size_t parseSet(std::string_view p, size_t i, ByteSet& set, bool ignoreCase) {
    set = ByteSet{};
    // With ignoreCase, git folds the byte of the path to lower case and
    // compares it with the members as written: a capital never matches, a
    // range also takes the capital of a small letter ("[A-C]" matches "b"),
    // and [:upper:] takes small letters. `ranges` and `upper` keep what that
    // needs; the set is then built for the bytes as they come.
    ByteSet ranges{};
    bool upper = false;
    size_t j = i + 1;
    bool negated = false;
    if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
        negated = true;
        j++;
    }
    bool first = true;
    int previous = -1;  // the last single byte added, the start of a possible range
    for (;;) {
        if (j >= p.size()) return 0;
        uint8_t c = static_cast<uint8_t>(p[j]);
        if (c == ']' && !first) {
            j++;
            break;
        }
        first = false;
        if (c == '[' && j + 1 < p.size() && p[j + 1] == ':') {
            size_t end = p.find(":]", j + 2);
            if (end == std::string_view::npos) return 0;
            std::string_view name = p.substr(j + 2, end - (j + 2));
            if (!addNamedClass(set, name)) return 0;
            upper |= name == "upper";
            j = end + 2;
            previous = -1;
            continue;
        }
        if (c == '\\') {
            if (++j >= p.size()) return 0;
            c = static_cast<uint8_t>(p[j]);
        } else if (c == '-' && previous >= 0 && j + 1 < p.size() && p[j + 1] != ']') {
            // A range from the previous byte; its end may be escaped.
            size_t k = j + 1;
            uint8_t last = static_cast<uint8_t>(p[k]);
            if (last == '\\') {
                if (++k >= p.size()) return 0;
                last = static_cast<uint8_t>(p[k]);
            }
            for (int b = previous; b <= last; b++) addByte(ranges, static_cast<uint8_t>(b));
            j = k + 1;
            previous = -1;
            continue;
        }
        addByte(set, c);
        previous = c;
        j++;
    }
    if (!ignoreCase) {
        for (int w = 0; w < 4; w++) set[w] |= ranges[w];
    } else {
        ByteSet members = set;
        set = ByteSet{};
        for (int c = 0; c < 256; c++) {
            uint8_t f = fold(static_cast<uint8_t>(c));
            bool small = f >= 'a' && f <= 'z';
            bool in = hasByte(members, f) || hasByte(ranges, f) || (small && (hasByte(ranges, f - 32) || upper));
            if (in) addByte(set, static_cast<uint8_t>(c));
        }
    }
    if (negated) {
        for (uint64_t& word : set) word = ~word;
    }
    // A set never matches the separator.
    set['/' >> 6] &= ~(uint64_t{1} << ('/' & 63));
    return j;
}

}  // namespace

struct RuleList::Compiler {
    RuleList& list;

    /// Compiles one trimmed, non-empty pattern line.
    void line(std::string_view text, uint32_t number) {
        Rule rule{};
        rule.line = number;
        rule.source = static_cast<uint32_t>(list.source_.size());
        rule.sourceLength = static_cast<uint32_t>(text.size());
        list.source_.append(text);

        std::string_view p = text;
        if (p[0] == '!') {
            rule.negated = true;
            p.remove_prefix(1);
        }
        if (!p.empty() && p.back() == '/') {
            rule.dirOnly = true;
            p.remove_suffix(1);
        }
        if (p.empty()) return;  // "!", "/" or "!/": nothing to match
        rule.anchored = p.find('/') != std::string_view::npos;
        if (rule.anchored && p[0] == '/') p.remove_prefix(1);

        rule.firstToken = static_cast<uint32_t>(list.tokens_.size());
        rule.broken = !tokenize(p, rule.anchored);
        rule.tokenCount = static_cast<uint32_t>(list.tokens_.size()) - rule.firstToken;
        if (!rule.broken) classify(rule);
        if (rule.kind == kGlob && !rule.broken) {
            bool crosses = false;
            for (uint32_t i = 0; i < rule.tokenCount; i++) crosses |= list.tokens_[rule.firstToken + i].op == kStarAll;
            if (crosses) {
                rule.kind = kCross;
                rule.broken = !crossTables(rule);
            } else {
                components(rule);
            }
        }
        list.rules_.push_back(rule);
    }

    /// Appends the tokens of `p`; false when it can match nothing.
    bool tokenize(std::string_view p, bool anchored) {
        std::vector<Token>& out = list.tokens_;
        size_t firstWildcard = p.find_first_of("*?[\\");
        for (size_t i = 0; i < p.size();) {
            uint8_t c = static_cast<uint8_t>(p[i]);
            if (c == '*') {
                size_t run = i;
                while (run < p.size() && p[run] == '*') run++;
                // In a pattern matched against the full path, two or more
                // stars cross directories as git matches them. At the end
                // they match anything ("abc/**", "x/a**"). Before a '/' they
                // match nothing or anything that ends in '/' ("**/foo",
                // "a/**/b"), when they follow a '/' or start the pattern, where
                // the pattern's literal head does not count: "foo**/bar"
                // matches "foobar" and "foo/x/bar", "*a**/b" only as "*a*/b".
                // Any other run is one '*'.
                bool atEnd = run == p.size();
                bool afterBoundary = i == firstWildcard || p[i - 1] == '/';
                if (anchored && run - i >= 2 && (atEnd || (p[run] == '/' && afterBoundary))) {
                    bool slash = run < p.size();
                    out.push_back({kStarAll, static_cast<uint8_t>(slash), 0});
                    if (slash) out.push_back({kSlash, 0, 0});
                    i = run + (slash ? 1 : 0);
                } else {
                    out.push_back({kStar, 0, 0});
                    i = run;
                }
            } else if (c == '?') {
                out.push_back({kAny, 0, 0});
                i++;
            } else if (c == '[') {
                ByteSet set;
                size_t end = parseSet(p, i, set, list.ignoreCase_);
                if (end == 0) return false;
                out.push_back({kSet, 0, static_cast<uint32_t>(list.sets_.size())});
                list.sets_.push_back(set);
                i = end;
            } else if (c == '/') {
                out.push_back({kSlash, 0, 0});
                i++;
            } else {
                // With ignoreCase a byte is folded, unless it is escaped: git
                // compares an escaped byte as written with the folded path.
                bool escaped = c == '\\';
                if (escaped) {
                    if (++i >= p.size()) return false;  // a trailing backslash matches nothing
                    c = static_cast<uint8_t>(p[i]);
                    if (c == '/') {
                        out.push_back({kSlash, 0, 0});
                        i++;
                        continue;
                    }
                }
                out.push_back({kByte, list.ignoreCase_ && !escaped ? fold(c) : c, 0});
                i++;
            }
        }
        return true;
    }

    /// Picks a literal fast path where the tokens allow one; for a glob,
    /// records its fixed first and last bytes.
    void classify(Rule& rule) {
        const Token* t = list.tokens_.data() + rule.firstToken;
        uint32_t n = rule.tokenCount;
        auto fixed = [&](uint32_t i) { return t[i].op == kByte || t[i].op == kSlash; };
        uint32_t stars = 0, others = 0;
        for (uint32_t i = 0; i < n; i++) {
            if (t[i].op == kStar) {
                stars++;
            } else if (!fixed(i)) {
                others++;
            }
        }
        auto append = [&](uint32_t from, uint32_t to) {
            for (uint32_t i = from; i < to; i++) list.literals_.push_back(t[i].op == kSlash ? '/' : char(t[i].byte));
        };
        rule.literal = static_cast<uint32_t>(list.literals_.size());
        if (stars == 0 && others == 0) {
            rule.kind = kExact;
            append(0, n);
            rule.literalLength = n;
            return;
        }
        if (!rule.anchored && others == 0 && stars == 1) {
            if (n == 1) {
                rule.kind = kAll;
                return;
            }
            if (t[0].op == kStar || t[n - 1].op == kStar) {
                rule.kind = t[0].op == kStar ? kSuffix : kPrefix;
                append(t[0].op == kStar ? 1 : 0, t[0].op == kStar ? n : n - 1);
                rule.literalLength = n - 1;
                return;
            }
        }
        // A glob still starts and ends with fixed bytes, most often: a subject
        // without them is turned away before the matcher runs.
        // Only bytes count: a '/' next to a "**" may match nothing ("**/foo"
        // matches "foo").
        rule.kind = kGlob;
        uint32_t head = 0, tail = 0;
        while (head < n && t[head].op == kByte) head++;
        while (tail < n - head && t[n - 1 - tail].op == kByte) tail++;
        append(0, head);
        append(n - tail, n);
        rule.literalLength = head;
        rule.suffixLength = tail;
    }

    /// Splits a glob's tokens into its path components.
    void components(Rule& rule) {
        std::vector<Component>& out = list.components_;
        rule.firstComponent = static_cast<uint32_t>(out.size());
        uint32_t start = rule.firstToken, end = rule.firstToken + rule.tokenCount;
        const std::vector<Token>& t = list.tokens_;
        for (uint32_t i = start;; i++) {
            if (i == end || t[i].op == kSlash) {
                out.push_back({start, i - start});
                if (i == end) break;
                start = i + 1;
            }
        }
        rule.componentCount = static_cast<uint32_t>(out.size()) - rule.firstComponent;
    }

    /// The tables of a crossing glob's state machine. State j means "the
    /// first j tokens matched"; for each byte, advance[byte] has bit j where
    /// token j takes that byte, stay[0] (other bytes) and stay[1] ('/') the
    /// states that take it and stay, skipOne and skipTwo the states that
    /// move on without a byte (a star matching nothing; "**/" also skips its
    /// '/'). False when the pattern is too long to follow.
    bool crossTables(Rule& rule) {
        uint32_t states = rule.tokenCount + 1;
        uint32_t words = (states + 63) / 64;
        if (words > kMaxCrossWords) return false;
        std::vector<uint64_t>& out = list.cross_;
        rule.cross = static_cast<uint32_t>(out.size());
        rule.crossWords = words;
        out.resize(out.size() + size_t{words} * (256 + 4), 0);
        uint64_t* advance = out.data() + rule.cross;
        uint64_t* stayOther = advance + 256 * words;
        uint64_t* staySlash = stayOther + words;
        uint64_t* skipOne = staySlash + words;
        uint64_t* skipTwo = skipOne + words;
        auto set = [&](uint64_t* bits, uint32_t j) { bits[j / 64] |= uint64_t{1} << (j % 64); };
        for (uint32_t j = 0; j < rule.tokenCount; j++) {
            const Token& token = list.tokens_[rule.firstToken + j];
            switch (token.op) {
                case kByte:
                    // With ignoreCase, the path's bytes that fold to it.
                    for (int c = 0; c < 256; c++) {
                        uint8_t b = static_cast<uint8_t>(c);
                        if ((list.ignoreCase_ ? fold(b) : b) == token.byte) set(advance + c * words, j);
                    }
                    break;
                case kSlash:
                    set(advance + '/' * words, j);
                    break;
                case kAny:
                case kSet:
                    for (int c = 0; c < 256; c++) {
                        bool takes =
                            token.op == kAny ? c != '/' : hasByte(list.sets_[token.set], static_cast<uint8_t>(c));
                        if (takes) set(advance + c * words, j);
                    }
                    break;
                case kStar:
                    set(stayOther, j);
                    set(skipOne, j);
                    break;
                default:  // kStarAll
                    set(skipOne, j);
                    if (token.byte) {
                        // "**/": nothing (on past the '/'), or any bytes up to
                        // a '/'. The bytes loop in the state before the '/', so
                        // that the skip is only taken when they are none.
                        set(skipTwo, j);
                        set(stayOther, j + 1);
                        set(staySlash, j + 1);
                    } else {
                        set(stayOther, j);
                        set(staySlash, j);
                    }
                    break;
            }
        }
        return true;
    }
};

RuleList RuleList::parse(std::string_view text, std::string_view base, bool ignoreCase) {
    RuleList list;
    list.base_.assign(base);
    list.ignoreCase_ = ignoreCase;
    if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) text.remove_prefix(3);
    Compiler compiler{list};
    uint32_t number = 0;
    for (size_t at = 0; at < text.size();) {
        number++;
        size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(at, nl - at);
        at = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Trailing spaces go unless the last one is escaped by a backslash.
        while (!line.empty() && line.back() == ' ') {
            size_t backslashes = 0;
            while (backslashes + 1 < line.size() && line[line.size() - 2 - backslashes] == '\\') backslashes++;
            if (backslashes % 2 == 1) break;
            line.remove_suffix(1);
        }
        if (line.empty() || line[0] == '#') continue;
        compiler.line(line, number);
    }
    return list;
}

bool RuleList::matchComponent(const Component& component, const char* name, size_t length) const {
    const Token* t = tokens_.data() + component.first;
    uint32_t n = component.count;
    uint32_t p = 0;
    size_t i = 0;
    uint32_t starToken = UINT32_MAX;
    size_t starByte = 0;
    // Greedy with one step back to the last '*': every other token takes
    // exactly one byte, so the last '*' can absorb whatever an earlier one
    // would have, and no deeper backtracking is needed.
    while (i < length) {
        uint8_t c = static_cast<uint8_t>(name[i]);
        if (p < n) {
            const Token& token = t[p];
            if (token.op == kStar) {
                starToken = ++p;
                starByte = i;
                continue;
            }
            bool one = token.op == kAny || (token.op == kByte && token.byte == (ignoreCase_ ? fold(c) : c)) ||
                       (token.op == kSet && hasByte(sets_[token.set], c));
            if (one) {
                p++;
                i++;
                continue;
            }
        }
        if (starToken == UINT32_MAX) return false;
        p = starToken;
        i = ++starByte;
    }
    while (p < n && t[p].op == kStar) p++;
    return p == n;
}

bool RuleList::matchComponents(const Rule& rule, std::string_view path) const {
    const Component* c = components_.data() + rule.firstComponent;
    const char* text = path.data();
    size_t size = path.size(), at = 0;
    // Every star stays within its component, so the components pair off.
    for (uint32_t k = 0; k < rule.componentCount; k++) {
        if (at > size) return false;
        const void* slash = std::memchr(text + at, '/', size - at);
        size_t end = slash ? static_cast<size_t>(static_cast<const char*>(slash) - text) : size;
        if (!matchComponent(c[k], text + at, end - at)) return false;
        at = end + 1;
    }
    return at == size + 1;
}

namespace {

/// Adds to `d` every state reachable from it by stars that match nothing.
void closeOverSkips(uint64_t* d, const uint64_t* skipOne, const uint64_t* skipTwo, uint32_t words) {
    for (bool changed = true; changed;) {
        changed = false;
        for (uint32_t w = 0; w < words; w++) {
            uint64_t one = d[w] & skipOne[w], two = d[w] & skipTwo[w];
            uint64_t add = (one << 1) | (two << 2);
            if (w > 0) add |= ((d[w - 1] & skipOne[w - 1]) >> 63) | ((d[w - 1] & skipTwo[w - 1]) >> 62);
            if (add & ~d[w]) {
                d[w] |= add;
                changed = true;
            }
        }
    }
}

}  // namespace

bool RuleList::matchCross(const Rule& rule, std::string_view text) const {
    const uint32_t words = rule.crossWords;
    const uint64_t* advance = cross_.data() + rule.cross;
    const uint64_t* stay[2] = {advance + 256 * words, advance + 256 * words + words};
    const uint64_t* skipOne = stay[1] + words;
    const uint64_t* skipTwo = skipOne + words;
    if (words == 1) {
        // The common case, one word of states, in registers.
        const uint64_t one = *skipOne, two = *skipTwo, stayOther = *stay[0], staySlash = *stay[1];
        auto close = [&](uint64_t d) {
            for (uint64_t add; (add = ((d & one) << 1) | ((d & two) << 2)) & ~d;) d |= add;
            return d;
        };
        uint64_t d = close(1);
        for (char ch : text) {
            uint8_t c = static_cast<uint8_t>(ch);
            d = ((d & advance[c]) << 1) | (d & (c == '/' ? staySlash : stayOther));
            if (!d) return false;
            d = close(d);
        }
        return (d >> rule.tokenCount) & 1;
    }
    uint64_t d[kMaxCrossWords] = {1}, next[kMaxCrossWords];
    closeOverSkips(d, skipOne, skipTwo, words);
    for (char ch : text) {
        uint8_t c = static_cast<uint8_t>(ch);
        const uint64_t* a = advance + size_t{c} * words;
        const uint64_t* st = stay[c == '/'];
        uint64_t live = 0;
        uint64_t carry = 0;
        for (uint32_t w = 0; w < words; w++) {
            uint64_t moved = d[w] & a[w];
            next[w] = (d[w] & st[w]) | (moved << 1) | carry;
            carry = moved >> 63;
            live |= next[w];
        }
        if (!live) return false;
        closeOverSkips(next, skipOne, skipTwo, words);
        std::memcpy(d, next, words * sizeof(uint64_t));
    }
    uint32_t accept = rule.tokenCount;
    return (d[accept / 64] >> (accept % 64)) & 1;
}

bool RuleList::matches(const Rule& rule, std::string_view relative, std::string_view name) const {
    std::string_view subject = rule.anchored ? relative : name;
    const char* lit = literals_.data() + rule.literal;
    size_t n = rule.literalLength;
    switch (rule.kind) {
        case kExact:
            return subject.size() == n && equalLiteral(subject.data(), lit, n, ignoreCase_);
        case kSuffix:
            return subject.size() >= n && equalLiteral(subject.data() + subject.size() - n, lit, n, ignoreCase_);
        case kPrefix:
            return subject.size() >= n && equalLiteral(subject.data(), lit, n, ignoreCase_);
        case kAll:
            return true;
        default:
            if (subject.size() < n + rule.suffixLength) return false;
            if (n && !equalLiteral(subject.data(), lit, n, ignoreCase_)) return false;
            if (rule.suffixLength && !equalLiteral(subject.data() + subject.size() - rule.suffixLength, lit + n,
                                                   rule.suffixLength, ignoreCase_)) {
                return false;
            }
            if (rule.kind == kCross) return matchCross(rule, relative);
            if (rule.anchored) return matchComponents(rule, relative);
            return matchComponent(components_[rule.firstComponent], name.data(), name.size());
    }
}

Verdict RuleList::matchLine(std::string_view path, bool isDir, uint32_t* line) const {
    if (path.size() <= base_.size() || rules_.empty()) return Verdict::kNone;
    bool inBase = ignoreCase_ ? equalFolded(path.data(), base_.data(), base_.size())
                              : std::memcmp(path.data(), base_.data(), base_.size()) == 0;
    if (!inBase) return Verdict::kNone;
    std::string_view relative = path.substr(base_.size());
    size_t slash = relative.rfind('/');
    std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    return verdictOf(relative, name, isDir, line);
}

Verdict RuleList::verdictOf(std::string_view relative, std::string_view name, bool isDir, uint32_t* line) const {
    for (size_t i = rules_.size(); i-- > 0;) {
        const Rule& rule = rules_[i];
        if (rule.broken || (rule.dirOnly && !isDir)) continue;
        if (!matches(rule, relative, name)) continue;
        if (line) *line = rule.line;
        return rule.negated ? Verdict::kIncluded : Verdict::kIgnored;
    }
    return Verdict::kNone;
}

std::string_view RuleList::patternOnLine(uint32_t line) const {
    for (const Rule& rule : rules_) {
        if (rule.line == line) return std::string_view(source_).substr(rule.source, rule.sourceLength);
    }
    return {};
}

}  // namespace velmor::scan
