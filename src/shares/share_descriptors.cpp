#include "shares/share_descriptors.hpp"

#include <filesystem>
#include <system_error>

#include "cloud/device_messages.hpp"
#include "shell/store/store.hpp"
#include "util/text.hpp"

namespace velmora {

std::string_view share_kind_name(ShareKind kind) {
    switch (kind) {
        case ShareKind::volume: return "volume";
        case ShareKind::folder: return "folder";
        case ShareKind::file: return "file";
        case ShareKind::device: return "device";
    }
    return "folder";
}

std::optional<ShareKind> share_kind_from_name(std::string_view name) {
    for (ShareKind k : {ShareKind::volume, ShareKind::folder, ShareKind::file, ShareKind::device})
        if (share_kind_name(k) == name) return k;
    return std::nullopt;
}

std::string_view share_kind_word(ShareKind kind) {
    switch (kind) {
        case ShareKind::volume: return "drive";
        case ShareKind::folder: return "folder";
        case ShareKind::file: return "file";
        case ShareKind::device: return "computer";
    }
    return "folder";
}

std::optional<ShareDescriptor> share_descriptor_from_json(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const Json* id = json_member(value, "id");
    const Json* label = json_member(value, "label");
    const Json* kind = json_member(value, "kind");
    const Json* path = json_member(value, "path");
    const Json* writable = json_member(value, "writable");
    if (!id || !label || !kind || !path || !writable) return std::nullopt;
    if (!id->is_string() || !label->is_string() || !kind->is_string() || !path->is_string() || !writable->is_boolean())
        return std::nullopt;
    const auto uuid = parse_uuid(id->get_ref<const std::string&>());
    const auto k = share_kind_from_name(kind->get_ref<const std::string&>());
    if (!uuid || !k) return std::nullopt;
    return ShareDescriptor{uuid_text(*uuid), label->get<std::string>(), *k, path->get<std::string>(), writable->get<bool>()};
}

Json share_descriptor_to_json(const ShareDescriptor& share) {
    Json out = Json::object();
    out["id"] = share.id;
    out["label"] = share.label;
    out["kind"] = std::string(share_kind_name(share.kind));
    out["path"] = share.path;
    out["writable"] = share.writable;
    return out;
}

std::vector<ShareDescriptor> shares_load(const Store& store) {
    const Json list = store.store_get("deviceShares");
    std::vector<ShareDescriptor> out;
    if (!list.is_array()) return out;
    for (const auto& element : list)
        if (auto d = share_descriptor_from_json(element)) out.push_back(std::move(*d));
    return out;
}

std::vector<ShareDescriptor> shares_load_descriptors(const Store& store) {
    std::vector<ShareDescriptor> out;
    for (auto& d : shares_load(store)) {
        const size_t label_chars = utf8_length(trim_unicode(d.label));
        const size_t path_chars = utf8_length(trim_unicode(d.path));
        if (label_chars == 0 || label_chars > kMaxShareLabelChars) continue;
        if (d.kind == ShareKind::device) continue;
        if (path_chars == 0 || path_chars > kMaxSharePathChars) continue;
        std::error_code ec;
        const auto canonical = std::filesystem::canonical(std::filesystem::path(d.path), ec);
        if (ec) continue;
        d.path = canonical.string();
        out.push_back(std::move(d));
    }
    return out;
}

bool share_is_writable(const Store& store, const std::string& share_id) {
    for (const auto& d : shares_load(store))
        if (d.id == share_id) return d.writable;
    return false;
}

}  // namespace velmora
