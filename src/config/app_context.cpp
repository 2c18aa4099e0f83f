#include "config/app_context.hpp"

#include <cmath>
#include <stdexcept>

#include "util/text.hpp"

namespace velmora {

namespace {

bool parse_number(std::string_view s, uint64_t& out) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    out = 0;
    for (char c : s) {
        if (!is_ascii_digit(c)) return false;
        if (out > (UINT64_MAX - 9) / 10) return false;
        out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

bool valid_identifiers(std::string_view s) {
    if (s.empty()) return false;
    size_t start = 0;
    while (true) {
        const size_t dot = s.find('.', start);
        const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return false;
        for (char c : part)
            if (!is_ascii_alnum(c) && c != '-') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// A round badge on a transparent square: cyan in the upper left with a small white mark, lime
// in the lower right.
void draw_icon(std::array<uint8_t, 32 * 32 * 4>& px) {
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            uint8_t* p = &px[static_cast<size_t>((y * 32 + x) * 4)];
            const double dx = x + 0.5 - 16, dy = y + 0.5 - 16;
            const double r = std::sqrt(dx * dx + dy * dy);
            if (r > 15) {
                p[0] = p[1] = p[2] = p[3] = 0;
                continue;
            }
            const bool upper_left = x + y < 32;
            if (upper_left) p[0] = 0x22, p[1] = 0xd3, p[2] = 0xee;
            else p[0] = 0x84, p[1] = 0xcc, p[2] = 0x16;
            p[3] = 0xff;
            const double mx = x + 0.5 - 11, my = y + 0.5 - 11;
            if (mx * mx + my * my < 6.5) p[0] = p[1] = p[2] = 0xff;
        }
    }
}

}  // namespace

bool parse_semver(std::string_view text, SemVer& out) {
    SemVer v;
    std::string_view rest = text;
    const size_t plus = rest.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(rest.substr(plus + 1));
        if (!valid_identifiers(v.build)) return false;
        rest = rest.substr(0, plus);
    }
    const size_t dash = rest.find('-');
    if (dash != std::string_view::npos) {
        v.pre_release = std::string(rest.substr(dash + 1));
        if (!valid_identifiers(v.pre_release)) return false;
        rest = rest.substr(0, dash);
    }
    const size_t d1 = rest.find('.');
    if (d1 == std::string_view::npos) return false;
    const size_t d2 = rest.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return false;
    if (!parse_number(rest.substr(0, d1), v.major) || !parse_number(rest.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !parse_number(rest.substr(d2 + 1), v.patch))
        return false;
    out = std::move(v);
    return true;
}

AppContext generate_context() {
    AppContext ctx;
    ctx.product_name = std::string(kProductName);
    ctx.version = std::string(kVersion);
    ctx.identifier = std::string(kIdentifier);
    ctx.package_name = "ai-velmora-os";
    ctx.authors = "Tarnwick Systems";
    ctx.description =
        "AI Velmora. Claude, ChatGPT & Gemini in a desktop app with an embedded browser the agent can read and act "
        "on. Bring your own API key.";
    if (!parse_semver(ctx.version, ctx.semver)) throw std::runtime_error("the version text is not a semantic version");
    draw_icon(ctx.window_icon);
    return ctx;
}

}  // namespace velmora
