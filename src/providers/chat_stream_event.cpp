#include "providers/chat_stream_event.hpp"

#include <cstring>
#include <string>

#include "util/text.hpp"

namespace velmora {

namespace {

// A checking reader over the event's text: every value is checked by the JSON grammar, and only
// the values asked for are handed to the full parser, as the substrings they are.
class Skimmer {
public:
    explicit Skimmer(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    const char* at() const { return p_; }
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool at_end() { return skip_space(), p_ == end_; }

    bool take(char c) {
        skip_space();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    bool peek(char c) {
        skip_space();
        return p_ != end_ && *p_ == c;
    }

    // A member name; `plain` is its text when it has no escapes, else empty with `escaped` set.
    bool key(std::string_view& plain, bool& escaped) {
        skip_space();
        const char* start = p_;
        if (!string(escaped)) return false;
        plain = std::string_view(start + 1, static_cast<size_t>(p_ - start - 2));
        return true;
    }

    bool value(int depth) {
        skip_space();
        if (p_ == end_) return false;
        switch (*p_) {
            case '"': {
                bool escaped;
                return string(escaped);
            }
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

private:

    bool literal(const char* word) {
        const size_t n = std::strlen(word);
        if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }
    static bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

    bool digits() {
        if (p_ == end_ || !digit(*p_)) return false;
        while (p_ != end_ && digit(*p_)) ++p_;
        return true;
    }

    bool number() {
        if (p_ != end_ && *p_ == '-') ++p_;
        if (p_ == end_) return false;
        if (*p_ == '0') ++p_;
        else if (!digits()) return false;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (!digits()) return false;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return false;
        }
        return true;
    }

    // The text is valid UTF-8 (checked once for the whole event), so only quotes, escapes and
    // control characters need a look.
    bool string(bool& escaped) {
        escaped = false;
        if (p_ == end_ || *p_ != '"') return false;
        ++p_;
        for (;;) {
            while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
            if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
            if (*p_ == '"') {
                ++p_;
                return true;
            }
            escaped = true;
            if (++p_ == end_) return false;
            switch (*p_) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': ++p_; break;
                case 'u':
                    if (end_ - p_ < 5 || !hex(p_[1]) || !hex(p_[2]) || !hex(p_[3]) || !hex(p_[4])) return false;
                    p_ += 5;
                    break;
                default: return false;
            }
        }
    }

    bool object(int depth) {
        if (depth > kMaxJsonDepth) return false;
        ++p_;
        if (take('}')) return true;
        for (;;) {
            std::string_view name;
            bool escaped;
            if (!key(name, escaped) || !take(':') || !value(depth)) return false;
            if (take('}')) return true;
            if (!take(',')) return false;
        }
    }

    bool array(int depth) {
        if (depth > kMaxJsonDepth) return false;
        ++p_;
        if (take(']')) return true;
        for (;;) {
            if (!value(depth)) return false;
            if (take(']')) return true;
            if (!take(',')) return false;
        }
    }

    const char* p_;
    const char* end_;
};

// The full parse of a value the skimmer has walked: its nesting was counted on the way (no
// deeper than kMaxJsonDepth from the event's top), so parse_json's nesting scan is not needed.
std::optional<Json> parse_walked(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

// Whether a member name reads as `want`, escapes read.
bool key_is(std::string_view plain, bool escaped, std::string_view want) {
    if (!escaped) return plain == want;
    auto parsed = parse_walked("\"" + std::string(plain) + "\"");
    return parsed && parsed->is_string() && parsed->get_ref<const std::string&>() == want;
}

// The value the skimmer is at, as a full parse gives it: texts without escapes and objects are
// built here, anything else is checked and then parsed from its own text.
bool keep(Skimmer& s, int depth, Json& into) {
    s.skip_space();
    const char* start = s.at();
    if (s.peek('"')) {
        std::string_view text;
        bool escaped;
        if (!s.key(text, escaped)) return false;
        if (!escaped) {
            into = std::string(text);
            return true;
        }
    } else if (s.peek('{')) {
        if (depth + 1 > kMaxJsonDepth) return false;
        s.take('{');
        into = Json::object();
        if (s.take('}')) return true;
        for (;;) {
            std::string_view name;
            bool escaped;
            if (!s.key(name, escaped) || !s.take(':')) return false;
            std::string member(name);
            if (escaped) {
                auto parsed = parse_walked("\"" + member + "\"");
                if (!parsed || !parsed->is_string()) return false;
                member = parsed->get<std::string>();
            }
            if (!keep(s, depth + 1, into[member])) return false;
            if (s.take('}')) return true;
            if (!s.take(',')) return false;
        }
    } else if (!s.value(depth)) {
        return false;
    }
    auto parsed = parse_walked(std::string_view(start, static_cast<size_t>(s.at() - start)));
    if (!parsed) return false;
    into = std::move(*parsed);
    return true;
}

// The first choice: its "delta" kept, the rest checked.
bool first_choice(Skimmer& s, Json& choice) {
    if (!s.peek('{')) return keep(s, 2, choice);
    s.take('{');
    choice = Json::object();
    if (s.take('}')) return true;
    for (;;) {
        std::string_view name;
        bool escaped;
        if (!s.key(name, escaped) || !s.take(':')) return false;
        if (key_is(name, escaped, "delta")) {
            if (!keep(s, 3, choice["delta"])) return false;
        } else if (!s.value(3)) {
            return false;
        }
        if (s.take('}')) return true;
        if (!s.take(',')) return false;
    }
}

bool choices(Skimmer& s, Json& into) {
    if (!s.peek('[')) return keep(s, 1, into);
    s.take('[');
    into = Json::array();
    if (s.take(']')) return true;
    Json first;
    if (!first_choice(s, first)) return false;
    into.push_back(std::move(first));
    for (;;) {
        if (s.take(']')) return true;
        if (!s.take(',') || !s.value(2)) return false;
    }
}

}  // namespace

std::optional<Json> read_chat_stream_event(std::string_view text) {
    const auto full = [&]() -> std::optional<Json> {
        auto parsed = parse_json(text);
        if (!parsed) return std::nullopt;
        return std::move(*parsed);
    };
    if (!is_valid_utf8(text)) return full();
    Skimmer s(text);
    if (!s.peek('{')) return full();
    s.take('{');
    Json out = Json::object();
    if (!s.take('}')) {
        for (;;) {
            std::string_view name;
            bool escaped;
            if (!s.key(name, escaped) || !s.take(':')) return std::nullopt;
            const char* kept = nullptr;
            for (const char* k : {"model", "usage", "error", "choices"})
                if (key_is(name, escaped, k)) kept = k;
            if (kept && std::strcmp(kept, "choices") == 0) {
                if (!choices(s, out[kept])) return std::nullopt;
            } else if (kept) {
                if (!keep(s, 1, out[kept])) return std::nullopt;
            } else if (!s.value(1)) {
                return std::nullopt;
            }
            if (s.take('}')) break;
            if (!s.take(',')) return std::nullopt;
        }
    }
    if (!s.at_end()) return std::nullopt;
    return out;
}

}  // namespace velmora
