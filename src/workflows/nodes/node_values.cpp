#include "workflows/nodes/node_values.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "util/js_string.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velmora {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<double> hex_number(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    double value = 0;
    size_t significant = 0;
    for (char c : digits) {
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        if (significant > 0 || d > 0) ++significant;
        value = value * 16 + d;
    }
    if (significant > 32) return std::nullopt;  // beyond 128 bits
    return value;
}

// Sign, digits with an optional fraction (at least one digit in all), optional exponent.
std::optional<double> decimal_number(std::string_view s) {
    for (char c : s)
        if (!is_ascii_digit(c) && c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E') return std::nullopt;
    bool negative = false;
    std::string_view body = s;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    size_t i = 0, digits = 0;
    while (i < body.size() && is_ascii_digit(body[i])) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_ascii_digit(body[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    bool big_exponent = false;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        big_exponent = i < body.size() && body[i] != '-';
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        const size_t start = i;
        while (i < body.size() && is_ascii_digit(body[i])) ++i;
        if (i == start) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    double value = 0;
    const auto res = std::from_chars(body.data(), body.data() + body.size(), value);
    if (res.ec == std::errc::result_out_of_range) value = big_exponent ? std::numeric_limits<double>::infinity() : 0.0;
    else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) return std::nullopt;
    return negative ? -value : value;
}

std::optional<double> text_number(std::string_view text) {
    const std::string_view t = trim_unicode(text);
    if (t.empty()) return 0.0;
    constexpr double inf = std::numeric_limits<double>::infinity();
    if (t == "Infinity" || t == "+Infinity") return inf;
    if (t == "-Infinity") return -inf;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        std::string_view digits = t.substr(2);
        if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
        return hex_number(digits);
    }
    return decimal_number(t);
}

}  // namespace

std::optional<double> value_as_number(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return 0.0;
        case Json::value_t::boolean: return value.get<bool>() ? 1.0 : 0.0;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: {
            const double d = value.get<double>();
            if (std::isnan(d)) return std::nullopt;
            return d;
        }
        case Json::value_t::string: return text_number(value.get_ref<const std::string&>());
        case Json::value_t::array:
            if (value.empty()) return 0.0;
            if (value.size() == 1) return value_as_number(value[0]);
            return std::nullopt;
        default: return std::nullopt;
    }
}

std::string json_param_text(const Json* value) {
    if (!value || value->is_null()) return "";
    if (value->is_string()) return value->get<std::string>();
    return dump_json(*value);
}

std::string json_param_text(const std::optional<Json>& value) { return json_param_text(value ? &*value : nullptr); }

int compare_utf16(std::string_view a, std::string_view b) {
    // UTF-8 bytes order as UTF-16 units do, except where a character beyond U+FFFF meets one
    // above U+D7FF; ASCII texts need no conversion. The lenient reading is the order these
    // comparisons have always had for bytes that are not valid UTF-8.
    auto ascii = [](std::string_view s) {
        for (char c : s)
            if (static_cast<unsigned char>(c) >= 0x80) return false;
        return true;
    };
    if (ascii(a) && ascii(b)) {
        const int c = a.compare(b);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    const int c = to_utf16(a, Utf8Reading::lenient).compare(to_utf16(b, Utf8Reading::lenient));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

const Json& param_value(const Json& params, std::string_view key) {
    static const Json null;
    const Json* v = json_member(params, key);
    return v ? *v : null;
}

std::string param_text(const Json& params, std::string_view key) {
    return value_to_string_or_empty(param_value(params, key));
}

std::string param_trimmed(const Json& params, std::string_view key) {
    return std::string(trim_unicode(param_text(params, key)));
}

std::string param_text_or(const Json& params, std::string_view key, std::string_view fallback) {
    const Json& v = param_value(params, key);
    return is_truthy(v) ? value_to_string(v) : std::string(fallback);
}

Json input_or_empty_object(const ExpressionScope& scope) { return scope.input.is_null() ? Json::object() : scope.input; }

std::string base36(uint64_t n) {
    if (n == 0) return "0";
    std::string out;
    while (n > 0) {
        out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
        n /= 36;
    }
    return out;
}

std::string now_base36() { return base36(now_ms()); }

}  // namespace velmora
