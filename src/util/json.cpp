#include "util/json.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "util/text.hpp"

namespace velmora {

namespace {

enum class NumKind { integer, floating };

NumKind kind_of(const Json& v) { return v.is_number_float() ? NumKind::floating : NumKind::integer; }

bool integers_equal(const Json& a, const Json& b) {
    const bool a_neg = a.is_number_integer() && !a.is_number_unsigned() && a.get<int64_t>() < 0;
    const bool b_neg = b.is_number_integer() && !b.is_number_unsigned() && b.get<int64_t>() < 0;
    if (a_neg != b_neg) return false;
    if (a_neg) return a.get<int64_t>() == b.get<int64_t>();
    return a.get<uint64_t>() == b.get<uint64_t>();
}

// Depth of array/object nesting, scanned without parsing, so a hostile text cannot make the
// parser or a later dump recurse without bound.
bool nesting_within(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > max_depth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}



// A decimal floating-point literal: optional sign, digits with an optional fraction, optional
// exponent, or the words inf, infinity and nan in any letter case.
std::optional<double> parse_decimal(std::string_view s) {
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    const std::string lower = ascii_lower(body);
    if (lower == "inf" || lower == "infinity") {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
    size_t i = 0;
    size_t digits = 0;
    while (i < body.size() && is_ascii_digit(body[i])) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_ascii_digit(body[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < body.size() && is_ascii_digit(body[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    double value = 0;
    const auto res = std::from_chars(body.data(), body.data() + body.size(), value);
    if (res.ec == std::errc::result_out_of_range) {
        // from_chars refuses values that overflow; JavaScript gives infinity or zero.
        const bool huge = lower.find('e') != std::string::npos && lower.find("e-") == std::string::npos;
        value = huge ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace

namespace {

std::string library_dump(const Json& value, int indent) {
    try {
        return value.dump(indent, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "null";
    }
}

template <class N>
void append_integer(std::string& out, N n) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

// Close to the compact text's length for the values a store holds: their texts plus a little
// for every value. Escapes make it short, which costs one more growth of the text.
size_t text_size_hint(const Json& v) {
    switch (v.type()) {
        case Json::value_t::string: return v.get_ref<const std::string&>().size() + 2;
        case Json::value_t::array: {
            size_t n = 2;
            for (const Json& el : v) n += text_size_hint(el) + 1;
            return n;
        }
        case Json::value_t::object: {
            size_t n = 2;
            for (auto it = v.begin(); it != v.end(); ++it) n += it.key().size() + 4 + text_size_hint(it.value());
            return n;
        }
        default: return 8;
    }
}

}  // namespace

// The library's own writer goes character by character; stored values are mostly long texts,
// which this copies in runs between the characters that need an escape.
void append_json_string(std::string& out, const std::string& s) {
    const size_t start = out.size();
    out += '"';
    const char* run = s.data();
    const char* const end = s.data() + s.size();
    unsigned char high = 0;
    for (const char* p = run; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        high |= c;
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(run, static_cast<size_t>(p - run));
        run = p + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(esc, sizeof esc);
            }
        }
    }
    out.append(run, static_cast<size_t>(end - run));
    out += '"';
    // Invalid UTF-8 is rare; the library's writer knows how to repair it.
    if ((high & 0x80) && !is_valid_utf8(s)) {
        out.resize(start);
        out += library_dump(Json(s), -1);
    }
}

void append_json_text(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: append_integer(out, v.get<int64_t>()); break;
        case Json::value_t::number_unsigned: append_integer(out, v.get<uint64_t>()); break;
        case Json::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& el : v) {
                if (!first) out += ',';
                first = false;
                append_json_text(out, el);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                append_json_string(out, it.key());
                out += ':';
                append_json_text(out, it.value());
            }
            out += '}';
            break;
        }
        default: out += library_dump(v, -1); break;  // floating point and binary
    }
}

std::string dump_json(const Json& value, int indent) {
    if (indent >= 0) return library_dump(value, indent);
    std::string out;
    // Growing a text of megabytes by doubling copies it again and again into fresh memory.
    out.reserve(text_size_hint(value));
    append_json_text(out, value);
    return out;
}

Result<Json> parse_json(std::string_view text, int max_depth) {
    if (!nesting_within(text, max_depth)) {
        return fail("JSON nests deeper than " + std::to_string(max_depth) + " levels");
    }
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

bool identical_json(const Json& a, const Json& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::object: {
            const auto& x = a.get_ref<const Json::object_t&>();
            const auto& y = b.get_ref<const Json::object_t&>();
            if (x.size() != y.size()) return false;
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
                if (i->first != j->first || !identical_json(i->second, j->second)) return false;
            return true;
        }
        case Json::value_t::array: {
            const auto& x = a.get_ref<const Json::array_t&>();
            const auto& y = b.get_ref<const Json::array_t&>();
            if (x.size() != y.size()) return false;
            for (size_t i = 0; i < x.size(); ++i)
                if (!identical_json(x[i], y[i])) return false;
            return true;
        }
        case Json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case Json::value_t::boolean: return a.get<bool>() == b.get<bool>();
        case Json::value_t::number_integer: return a.get<int64_t>() == b.get<int64_t>();
        case Json::value_t::number_unsigned: return a.get<uint64_t>() == b.get<uint64_t>();
        case Json::value_t::number_float: {
            const double x = a.get<double>(), y = b.get<double>();
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case Json::value_t::binary: return a.get_binary() == b.get_binary();
        case Json::value_t::null:
        case Json::value_t::discarded: return true;
    }
    return false;
}

bool json_equal(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) {
        if (kind_of(a) != kind_of(b)) return false;
        if (kind_of(a) == NumKind::floating) return a.get<double>() == b.get<double>();
        return integers_equal(a, b);
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::null: return true;
        case Json::value_t::boolean: return a.get<bool>() == b.get<bool>();
        case Json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case Json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (size_t i = 0; i < a.size(); ++i)
                if (!json_equal(a[i], b[i])) return false;
            return true;
        }
        case Json::value_t::object: {
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                auto other = b.find(it.key());
                if (other == b.end() || !json_equal(it.value(), *other)) return false;
            }
            return true;
        }
        case Json::value_t::binary: return a.get_binary() == b.get_binary();
        default: return false;
    }
}

bool opt_value_eq(const std::optional<Json>& a, const std::optional<Json>& b) {
    if (!a && !b) return true;
    if (!a || !b) return false;
    return json_equal(*a, *b);
}

std::optional<Json> clone_opt_value(const Json* value) {
    if (!value) return std::nullopt;
    return *value;
}

Json change_record(std::optional<Json> old_value, std::optional<Json> new_value) {
    Json rec = Json::object();
    if (old_value) rec["oldValue"] = std::move(*old_value);
    if (new_value) rec["newValue"] = std::move(*new_value);
    return rec;
}

Json object_with_room(size_t members) {
    Json object = Json::object();
    object.get_ref<Json::object_t&>().reserve(members);
    return object;
}

void append_new_member(Json& object, std::string_view key, Json value) {
    object.get_ref<Json::object_t&>().Json::object_t::Container::emplace_back(std::string(key), std::move(value));
}

Json map_to_value(const std::vector<std::pair<std::string, Json>>& entries) {
    Json obj = Json::object();
    for (const auto& [k, v] : entries) obj[k] = v;
    return obj;
}

bool is_truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_unsigned: return value.get<uint64_t>() != 0;
        case Json::value_t::number_integer: return value.get<int64_t>() != 0;
        case Json::value_t::number_float: {
            const double d = value.get<double>();
            return !(d == 0.0 || std::isnan(d));
        }
        case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
        default: return true;
    }
}



std::optional<double> json_to_number(const Json& value) {
    if (value.is_array()) {
        if (value.empty()) return 0.0;
        if (value.size() != 1) return std::nullopt;
        return json_to_number(value[0]);
    }
    const double d = value_to_number(value);
    if (std::isnan(d)) return std::nullopt;
    return d;
}

std::vector<std::pair<std::string, Json>> object_entries(const Json& value) {
    std::vector<std::pair<std::string, Json>> out;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) out.emplace_back(it.key(), it.value());
    } else if (value.is_array()) {
        for (size_t i = 0; i < value.size(); ++i) out.emplace_back(std::to_string(i), value[i]);
    }
    return out;
}


double value_to_number(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return 0;
        case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
        case Json::value_t::number_unsigned: return static_cast<double>(value.get<uint64_t>());
        case Json::value_t::number_integer: return static_cast<double>(value.get<int64_t>());
        case Json::value_t::number_float: return value.get<double>();
        case Json::value_t::string: {
            const std::string_view trimmed = trim_unicode(value.get_ref<const std::string&>());
            if (trimmed.empty()) return 0;
            return parse_decimal(trimmed).value_or(std::numeric_limits<double>::quiet_NaN());
        }
        default: return std::numeric_limits<double>::quiet_NaN();
    }
}

Json number_to_value(double d) {
    if (std::isnan(d) || std::isinf(d)) return nullptr;
    constexpr double kMaxSafe = 9007199254740992.0;  // 2^53
    if (d == std::trunc(d) && std::fabs(d) <= kMaxSafe) {
        if (d < 0) return static_cast<int64_t>(d);
        return static_cast<uint64_t>(d);
    }
    return d;
}

const Json* json_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

const Json& json_member_or_null(const Json& object, std::string_view key) {
    static const Json null;
    const Json* v = json_member(object, key);
    return v ? *v : null;
}

std::optional<std::string> json_string_member(const Json& object, std::string_view key) {
    const Json* v = json_member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace velmora
