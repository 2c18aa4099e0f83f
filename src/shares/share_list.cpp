#include "shares/share_list.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "brain/brain.hpp"
#include "cloud/device_messages.hpp"
#include "cloud/session.hpp"
#include "platform/net/http_client.hpp"
#include "settings/settings.hpp"
#include "shares/share_mounts.hpp"
#include "shares/share_sessions.hpp"
#include "shares/shares.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "util/random_id.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

constexpr const char* kSharesKey = "deviceShares";
constexpr const char* kNotOffered = "That share is not offered from this computer.";
constexpr const char* kCreatePending =
    "Shared on this computer. Your other computers will see it the next time this one reaches AI Velmora.";
constexpr const char* kModePending =
    "Changed on this computer. Your other computers will see it the next time this one reaches AI Velmora.";

std::vector<ShareDescriptor> decode_shares(const std::optional<Json>& value) {
    std::vector<ShareDescriptor> out;
    if (!value || !value->is_array()) return out;
    for (const auto& element : *value)
        if (auto d = share_descriptor_from_json(element)) out.push_back(std::move(*d));
    return out;
}

Json encode_shares(const std::vector<ShareDescriptor>& list) {
    Json out = Json::array();
    for (const auto& d : list) out.push_back(share_descriptor_to_json(d));
    return out;
}

// One read-change-write of the list under the store's lock: `change` gets the decoded list and
// answers whether to store it. It runs under that lock, so it must not call the store.
void update_shares(Shares& shares, const std::function<bool(std::vector<ShareDescriptor>&)>& change) {
    const Json changes = shares.store.store_update("local", kSharesKey, [&](std::optional<Json> current) -> std::optional<Json> {
        auto list = decode_shares(current);
        if (!change(list)) return std::nullopt;
        return encode_shares(list);
    });
    if (shares.stored && changes.is_object() && !changes.empty()) shares.stored(changes);
}

std::optional<std::filesystem::path> resolved(const std::string& path) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(std::filesystem::path(path), ec);
    if (ec) return std::nullopt;
    return canonical;
}

using ResolvedPaths = std::map<std::string, std::optional<std::filesystem::path>>;

ResolvedPaths resolve_all(std::vector<ShareDescriptor> list) {
    ResolvedPaths out;
    for (const auto& d : list) out.emplace(d.path, resolved(d.path));
    return out;
}

// The descriptor of a place on this computer, or the sentence why there is none.
Result<ShareDescriptor> describe_place(std::string path, std::optional<std::string> label) {
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(std::filesystem::path(path), ec);
    if (ec) return fail("That folder could not be found on this computer.");
    const auto status = std::filesystem::status(canonical, ec);
    if (ec) return fail("That folder could not be read on this computer.");
    ShareDescriptor d;
    d.id = new_uuid_v7();
    d.path = utf8_lossy(canonical.string());
    if (std::filesystem::is_regular_file(status)) d.kind = ShareKind::file;
    else if (canonical != canonical.root_path()) d.kind = ShareKind::folder;
    else d.kind = ShareKind::volume;
    const std::string given(trim_unicode(label.value_or("")));
    const std::string last = utf8_lossy(canonical.filename().string());
    d.label = !given.empty() ? given : !last.empty() ? last : d.path;
    d.writable = false;
    return d;
}

enum class Added { added, duplicate, full, unresolved };

Task<void> sync_and_report(Shares& shares, const ShareCloud& cloud, bool& synced, std::string& error) {
    auto result = co_await share_list_sync(shares.store, cloud);
    synced = result.has_value();
    if (!result) error = result.error();
}

Json nullable(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

struct ListedPlace {
    ShareDescriptor share;
    bool missing = false;
};

std::vector<ListedPlace> look_at_places(std::vector<ShareDescriptor> list) {
    std::vector<ListedPlace> out;
    for (auto& d : list) {
        const bool missing = !resolved(d.path).has_value();
        out.push_back(ListedPlace{std::move(d), missing});
    }
    return out;
}

}  // namespace

ShareCloud share_cloud_of(Brain& brain, std::chrono::milliseconds limit) {
    ShareCloud cloud;
    cloud.http = brain.http;
    cloud.token = [providers = &brain.providers] { return providers->cloud_access_token(); };
    cloud.token_base = [store = brain.app.store] { return cloud_token_base(*store); };
    cloud.limit = limit;
    return cloud;
}

std::optional<std::string> share_id_of(std::string_view text) {
    const auto id = parse_uuid(text);
    if (!id) return std::nullopt;
    return uuid_text(*id);
}

std::optional<std::string> validate_share(const ShareDescriptor& share) {
    const size_t label_chars = utf8_length(trim_unicode(share.label));
    const size_t path_chars = utf8_length(trim_unicode(share.path));
    if (label_chars == 0) return "a share needs a name";
    if (label_chars > kMaxShareLabelChars) return "a share name is at most 80 characters";
    if (share.kind == ShareKind::device) return "sharing a whole computer is not available yet";
    if (path_chars == 0) return "a share needs a path";
    if (path_chars > kMaxSharePathChars) return "a share path is at most 4096 characters";
    return std::nullopt;
}

void shares_save(Shares& shares, const std::vector<ShareDescriptor>& list) {
    update_shares(shares, [&](std::vector<ShareDescriptor>& stored) {
        stored = list;
        return true;
    });
}

Task<Result<void>> share_list_sync(const Store& store, const ShareCloud& cloud) {
    if (!cloud.token || !cloud.http) co_return fail(std::string(kCloudSignInText));
    auto token = co_await cloud.token();
    if (!token) co_return fail(std::move(token.error()));
    // The token goes only to the cloud that issued it, never to another address set since.
    const auto base = cloud.token_base ? cloud.token_base() : std::nullopt;
    if (!base) co_return fail(std::string(kCloudSignInText));
    Json body = Json::object();
    body["shares"] = encode_shares(shares_load(store));
    HttpRequest request = HttpRequest::post_json(*base + "/api/device/shares/sync", body,
                                                 HttpHeaders{{"authorization", "Bearer " + *token}});
    request.total_timeout = cloud.limit;
    auto response = co_await cloud.http->send(std::move(request));
    if (!response) co_return fail(fmt::format("Could not reach AI Velmora: {}", response.error()));
    const int status = response->status();
    if (status >= 200 && status <= 299) co_return Result<void>{};
    auto reply = co_await response->read_json();
    if (reply) {
        const auto message = json_string_member(*reply, "message");
        if (message && !message->empty()) co_return fail(*message);
    }
    co_return fail(fmt::format("AI Velmora answered {}.", status));
}

Task<Json> share_list(Shares& shares) {
    const Json serving = shares.sessions.with([](const ShareSessionList& list) {
        Json out = Json::array();
        for (const auto& s : list)
            if (s->granted.load()) out.push_back(share_session_status(*s));
        return out;
    });
    auto look = [list = shares_load(shares.store)]() mutable { return look_at_places(std::move(list)); };
    const std::vector<ListedPlace> places = co_await run_blocking(shares.runtime.blocking_pool(), std::move(look));
    Json offerings = Json::array();
    for (const auto& place : places) {
        Json row = share_descriptor_to_json(place.share);
        row["missing"] = place.missing;
        Json by = Json::array();
        uint64_t bytes = 0;
        for (const auto& s : serving) {
            if (s["share"] != place.share.id) continue;
            by.push_back(s["consumer"]);
            bytes += s["bytes"].get<uint64_t>() + s["written"].get<uint64_t>();
        }
        row["in_use"] = by.size();
        row["in_use_by"] = std::move(by);
        row["bytes"] = bytes;
        offerings.push_back(std::move(row));
    }
    Json reply = Json::object();
    reply["offerings"] = std::move(offerings);
    reply["serving"] = serving;
    reply["mounts"] = mount_records_json(shares);
    // Another computer's share cannot be attached as a drive on this system.
    reply["can_mount"] = false;
    reply["can_install"] = false;
    reply["note"] = nullable(take_share_note(shares));
    co_return reply;
}

Task<Result<Json>> share_create(Shares& shares, ShareCloud cloud, FolderPicker pick, std::optional<std::string> path,
                                std::optional<std::string> label) {
    if (!path) {
        if (!pick) co_return fail("No folder was chosen.");
        const FolderAnswer answer = co_await pick("Choose a folder to share");
        if (answer.kind == FolderAnswer::Kind::none) co_return fail("No folder was chosen.");
        if (answer.kind != FolderAnswer::Kind::local) co_return fail("That folder could not be read.");
        path = answer.path;
    }
    auto describe = [path = std::move(*path), label = std::move(label)]() mutable {
        return describe_place(std::move(path), std::move(label));
    };
    auto described = co_await run_blocking(shares.runtime.blocking_pool(), std::move(describe));
    if (!described) co_return fail(std::move(described.error()));
    ShareDescriptor share = std::move(*described);
    if (auto problem = validate_share(share)) co_return fail(std::move(*problem));

    // The stored shares' paths are resolved outside the store's lock; a share stored meanwhile
    // with a path not yet resolved sends the check round again.
    const std::filesystem::path wanted(share.path);
    Added added = Added::unresolved;
    for (int round = 0; added == Added::unresolved; ++round) {
        auto resolve = [list = shares_load(shares.store)]() mutable { return resolve_all(std::move(list)); };
        ResolvedPaths known = co_await run_blocking(shares.runtime.blocking_pool(), std::move(resolve));
        const bool last_round = round >= 4;
        update_shares(shares, [&](std::vector<ShareDescriptor>& list) {
            for (const auto& d : list) {
                auto it = known.find(d.path);
                if (it == known.end()) {
                    if (!last_round) {
                        added = Added::unresolved;
                        return false;
                    }
                    it = known.emplace(d.path, resolved(d.path)).first;
                }
                if (it->second && *it->second == wanted) {
                    added = Added::duplicate;
                    return false;
                }
            }
            if (list.size() >= kMaxShares) {
                added = Added::full;
                return false;
            }
            list.push_back(share);
            added = Added::added;
            return true;
        });
    }
    if (added == Added::duplicate) co_return fail("That folder is already being shared from this computer.");
    if (added == Added::full) co_return fail(fmt::format("One computer can share at most {} places.", kMaxShares));

    bool synced = false;
    std::string error;
    co_await sync_and_report(shares, cloud, synced, error);
    emit_fs_share_state(shares);
    Json reply = share_descriptor_to_json(share);
    reply["synced"] = synced;
    if (!synced) reply["pending"] = kCreatePending;
    co_return reply;
}

Task<Result<Json>> share_remove(Shares& shares, ShareCloud cloud, std::string share_id) {
    const auto id = share_id_of(share_id);
    if (!id) co_return fail("unknown share");
    bool removed = false;
    update_shares(shares, [&](std::vector<ShareDescriptor>& list) {
        removed = std::erase_if(list, [&](const ShareDescriptor& d) { return d.id == *id; }) > 0;
        return removed;
    });
    if (!removed) co_return fail(kNotOffered);
    share_revoke(shares, *id, "stopped on the computer");
    bool synced = false;
    std::string error;
    co_await sync_and_report(shares, cloud, synced, error);
    Json reply = Json::object();
    reply["ok"] = true;
    reply["synced"] = synced;
    reply["message"] = synced ? Json() : Json(error);
    co_return reply;
}

Task<Result<Json>> share_set_mode(Shares& shares, ShareCloud cloud, std::string share_id, bool writable) {
    const auto id = share_id_of(share_id);
    if (!id) co_return fail("unknown share");
    enum class Outcome { missing, unchanged, changed } outcome = Outcome::missing;
    std::string label;
    update_shares(shares, [&](std::vector<ShareDescriptor>& list) {
        auto it = std::find_if(list.begin(), list.end(), [&](const ShareDescriptor& d) { return d.id == *id; });
        if (it == list.end()) return false;
        label = it->label;
        if (it->writable == writable) {
            outcome = Outcome::unchanged;
            return false;
        }
        it->writable = writable;
        outcome = Outcome::changed;
        return true;
    });
    if (outcome == Outcome::missing) co_return fail(kNotOffered);
    Json reply = Json::object();
    reply["ok"] = true;
    reply["writable"] = writable;
    if (outcome == Outcome::unchanged) {
        reply["unchanged"] = true;
        co_return reply;
    }
    // Consent was given for the old mode: every consumer opens the share again and is asked again.
    share_revoke(shares, *id,
                 writable ? "the share now allows changes, so it has to be agreed to again" : "the share is read-only again");
    bool synced = false;
    std::string error;
    co_await sync_and_report(shares, cloud, synced, error);
    emit_fs_share_state(shares);
    reply["label"] = label;
    reply["synced"] = synced;
    reply["pending"] = synced ? Json() : Json(kModePending);
    co_return reply;
}

}  // namespace velmora
