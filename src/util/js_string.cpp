#include "util/js_string.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace velmora {

namespace {

void append_js_text(const Json& v, std::string& out);

void append_array(const Json& arr, std::string& out) {
    bool first = true;
    for (const auto& el : arr) {
        if (!first) out += ',';
        first = false;
        if (!el.is_null()) append_js_text(el, out);
    }
}

void append_js_text(const Json& v, std::string& out) {
    switch (v.type()) {
        case Json::value_t::null: break;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
        case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
        case Json::value_t::number_float: out += number_to_text(v.get<double>()); break;
        case Json::value_t::string: out += v.get_ref<const std::string&>(); break;
        case Json::value_t::array: append_array(v, out); break;
        default: out += "[object Object]"; break;
    }
}

}  // namespace

std::string number_to_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    if (d == std::trunc(d) && std::fabs(d) < 1e15) {
        if (d == 0) return "0";
        return std::to_string(static_cast<int64_t>(d));
    }
    // Shortest round-trip digits, then laid out without an exponent.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string sign;
    if (sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const size_t e = sci.find('e');
    const int exponent = std::stoi(sci.substr(e + 1));
    std::string digits = sci.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int point = exponent + 1;  // position of the decimal point after the first digit
    std::string out;
    if (point <= 0) {
        out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
    } else {
        out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    return sign + out;
}

std::string value_to_string(const Json& value) {
    std::string out;
    append_js_text(value, out);
    return out;
}

std::string json_to_js_string(const Json& value) {
    if (value.is_null()) return "null";
    if (value.is_number()) return dump_json(value);
    if (value.is_array()) {
        std::string out;
        bool first = true;
        for (const auto& el : value) {
            if (!first) out += ',';
            first = false;
            if (!el.is_null()) out += json_to_js_string(el);
        }
        return out;
    }
    return value_to_string(value);
}

std::string value_to_string_or_empty(const Json& value) {
    return is_falsy(value) ? std::string() : value_to_string(value);
}

std::string value_to_string_or_empty(const Json* value) { return value ? value_to_string_or_empty(*value) : std::string(); }

std::string js_string(const Json& value) { return value.is_null() ? "null" : value_to_string(value); }

std::string js_string_or_undefined(const Json* value) {
    if (!value || value->is_null()) return "undefined";
    return value_to_string(*value);
}

std::string field_to_js_string(const Json& value, std::string_view key) {
    const Json* m = json_member(value, key);
    return m ? js_string(*m) : "undefined";
}

std::string json_to_js_string_or_undefined(const Json& value) {
    return value.is_null() ? "undefined" : json_to_js_string(value);
}

std::string json_to_js_string_or_empty(const Json& value) {
    return is_falsy(value) ? std::string() : json_to_js_string(value);
}

std::vector<std::string> json_to_js_strings_or_empty(const Json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    out.reserve(value.size());
    for (const Json& e : value) out.push_back(json_to_js_string_or_empty(e));
    return out;
}

}  // namespace velmora
