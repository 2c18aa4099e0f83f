#include "cloud/session.hpp"

#include <utility>

#include <fmt/format.h>

#include "shell/app_state.hpp"
#include "shell/events/storage_events.hpp"
#include "shell/store/store.hpp"

namespace velmora {

namespace {

// A whole number 0..255 of decimal digits, one leading "+" allowed.
std::optional<int> octet(std::string_view part) {
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty() || part.size() > 3) return std::nullopt;
    int n = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n > 255) return std::nullopt;
    return n;
}

std::string limit_words(size_t limit) {
    return limit % 1024 == 0 ? fmt::format("{} KiB", limit / 1024) : fmt::format("{} characters", limit);
}

}  // namespace

std::optional<std::string> oversized_cloud_text(const Json& answer, std::span<const CloudTextBound> bounds,
                                                std::string_view consequence) {
    if (!answer.is_object()) return std::nullopt;
    for (const CloudTextBound& bound : bounds) {
        const Json* value = json_member(answer, bound.member);
        if (!value || !value->is_string() || value->get_ref<const std::string&>().size() <= bound.limit) continue;
        return fmt::format("AI Velmora sent {} longer than {}, {}", bound.what, limit_words(bound.limit), consequence);
    }
    return std::nullopt;
}

bool is_local_host(std::string_view url) {
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    const std::string_view host_port = url.substr(0, url.find('/'));
    const auto colon = host_port.rfind(':');
    const std::string_view host = colon == std::string_view::npos ? host_port : host_port.substr(0, colon);
    if (host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]" || host.ends_with(".local"))
        return true;

    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const auto dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 4) return false;
    const auto first = octet(parts[0]);
    const auto second = octet(parts[1]);
    if (!first || !second) return false;
    return *first == 10 || (*first == 172 && *second >= 16 && *second <= 31) || (*first == 192 && *second == 168);
}

void cloud_store_set(AppState& app, std::string_view key, Json value) {
    Json items = Json::object();
    items[std::string(key)] = std::move(value);
    notify_storage_changed(app, "local", app.store->store_write_area("local", items));
}

void cloud_store_remove(AppState& app, std::vector<std::string> keys) {
    notify_storage_changed(app, "local", app.store->store_remove_items("local", keys));
}

void cloud_session_clear(AppState& app) { cloud_store_remove(app, {"cloudSession"}); }

}  // namespace velmora
