#include "git_config.h"

#include <cstdint>

namespace velmor::scan {

namespace {

inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
inline bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool isAlnum(char c) { return isAlpha(c) || (c >= '0' && c <= '9'); }
inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool equalsFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

/// git's boolean spellings; false when `value` is not a boolean.
bool parseBool(std::string_view value, bool& out) {
    for (std::string_view t : {"true", "yes", "on", "1"}) {
        if (equalsFolded(value, t)) return out = true, true;
    }
    for (std::string_view f : {"false", "no", "off", "0", ""}) {
        if (equalsFolded(value, f)) return out = false, true;
    }
    // Any other decimal integer counts by whether it is zero.
    size_t i = value[0] == '-' || value[0] == '+' ? 1 : 0;
    if (i == value.size()) return false;
    bool nonZero = false;
    for (; i < value.size(); i++) {
        if (value[i] < '0' || value[i] > '9') return false;
        nonZero |= value[i] != '0';
    }
    out = nonZero;
    return true;
}

class Parser {
public:
    Parser(std::string_view text, GitSettings& settings, ConfigIncludes* includes, std::string_view file, int depth,
           bool& tooDeep)
        : s_(text), settings_(settings), includes_(includes), file_(file), depth_(depth), tooDeep_(tooDeep) {}

    void run() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (isBlank(c) || c == '\n' || c == '\r') {
                i_++;
            } else if (c == '#' || c == ';') {
                skipLine();
            } else if (c == '[') {
                // The rest of the line after a header may set a variable.
                if (!header()) skipLine();
            } else if (isAlpha(c)) {
                variable();
            } else {
                skipLine();
            }
        }
    }

private:
    void skipLine() {
        while (i_ < s_.size() && s_[i_] != '\n') i_++;
    }

    /// "[name]", "[name "subsection"]" or the older "[name.subsection]".
    /// Sets inCore_; false (and inCore_ off) when the header is malformed.
    bool header() {
        inCore_ = false;
        inInclude_ = false;
        i_++;
        size_t start = i_;
        while (i_ < s_.size() && (isAlnum(s_[i_]) || s_[i_] == '-' || s_[i_] == '.')) i_++;
        std::string_view name = s_.substr(start, i_ - start);
        bool subsection = name.find('.') != std::string_view::npos;
        if (i_ < s_.size() && isBlank(s_[i_])) {
            while (i_ < s_.size() && isBlank(s_[i_])) i_++;
            if (i_ >= s_.size() || s_[i_] != '"') return false;
            for (i_++;; i_++) {
                if (i_ >= s_.size() || s_[i_] == '\n') return false;
                if (s_[i_] == '\\') {
                    if (++i_ >= s_.size() || s_[i_] == '\n') return false;
                } else if (s_[i_] == '"') {
                    i_++;
                    break;
                }
            }
            subsection = true;
        }
        if (i_ >= s_.size() || s_[i_] != ']' || name.empty()) return false;
        i_++;
        inCore_ = !subsection && equalsFolded(name, "core");
        inInclude_ = !subsection && equalsFolded(name, "include");
        return true;
    }

    /// "name", "name = value": applies the keys this reader knows.
    void variable() {
        size_t start = i_;
        while (i_ < s_.size() && (isAlnum(s_[i_]) || s_[i_] == '-')) i_++;
        std::string_view name = s_.substr(start, i_ - start);
        while (i_ < s_.size() && isBlank(s_[i_])) i_++;
        bool bare = true;
        if (i_ < s_.size() && s_[i_] == '=') {
            bare = false;
            i_++;
        } else if (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r' && s_[i_] != '#' && s_[i_] != ';') {
            skipLine();  // not a variable line
            return;
        }
        std::string value;
        if (!bare && !readValue(value)) {
            skipLine();
            return;
        }
        if (bare) skipLine();
        if (inInclude_ && !bare && includes_ && equalsFolded(name, "path")) {
            include(value);
            return;
        }
        if (!inCore_) return;
        if (equalsFolded(name, "excludesfile")) {
            if (bare) return;  // git wants a value for a path
            settings_.excludesFile = std::move(value);
            settings_.hasExcludesFile = true;
        } else if (equalsFolded(name, "ignorecase")) {
            bool flag = true;
            if (!bare && !parseBool(value, flag)) return;
            settings_.ignoreCase = flag;
            settings_.hasIgnoreCase = true;
        } else if (equalsFolded(name, "quotepath")) {
            bool flag = true;
            if (!bare && !parseBool(value, flag)) return;
            settings_.quotePath = flag;
            settings_.hasQuotePath = true;
        }
    }

    /// Applies the file that an include.path names where it stands.
    void include(const std::string& path) {
        // git refuses deeper nesting; here no include is followed from then
        // on, so that a loop of includes ends, and ends soon.
        constexpr int kMaxDepth = 10;
        if (path.empty() || tooDeep_) return;
        if (depth_ >= kMaxDepth) {
            tooDeep_ = true;
            return;
        }
        std::string file, text;
        if (!includes_->read(path, file_, file, text)) return;
        Parser(text, settings_, includes_, file, depth_ + 1, tooDeep_).run();
    }

    /// The value after '=', up to the end of its (possibly continued) line.
    /// False for an unknown escape or an unterminated quote.
    bool readValue(std::string& value) {
        while (i_ < s_.size() && isBlank(s_[i_])) i_++;
        bool quoted = false;
        size_t keep = 0;  // the length without trailing unquoted whitespace
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == '\r' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
                i_++;
                continue;
            }
            if (c == '\n') {
                if (quoted) return false;
                break;
            }
            i_++;
            if (!quoted && (c == '#' || c == ';')) {
                skipLine();
                break;
            }
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            if (c == '\\') {
                if (i_ >= s_.size()) return false;
                char e = s_[i_++];
                if (e == '\r' && i_ < s_.size() && s_[i_] == '\n') e = s_[i_++];
                if (e == '\n') continue;  // a continued line
                if (e == 'n') {
                    e = '\n';
                } else if (e == 't') {
                    e = '\t';
                } else if (e == 'b') {
                    e = '\b';
                } else if (e != '"' && e != '\\') {
                    return false;
                }
                value.push_back(e);
                keep = value.size();
                continue;
            }
            value.push_back(c);
            if (quoted || !isBlank(c)) keep = value.size();
        }
        if (quoted) return false;
        value.resize(keep);
        return true;
    }

    std::string_view s_;
    GitSettings& settings_;
    size_t i_ = 0;
    ConfigIncludes* includes_;
    std::string_view file_;
    int depth_;
    bool& tooDeep_;  // shared by the whole include tree
    bool inCore_ = false;
    bool inInclude_ = false;
};

}  // namespace

void applyConfig(std::string_view text, GitSettings& settings) {
    bool tooDeep = false;
    Parser(text, settings, nullptr, {}, 0, tooDeep).run();
}

void applyConfig(std::string_view text, GitSettings& settings, ConfigIncludes& includes, std::string_view file) {
    bool tooDeep = false;
    Parser(text, settings, &includes, file, 0, tooDeep).run();
}

}  // namespace velmor::scan
