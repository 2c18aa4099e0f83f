#include "shares/mount_commands.hpp"

#include <fmt/format.h>

#include "cloud/cloud_account.hpp"
#include "cloud/device_messages.hpp"
#include "settings/settings.hpp"
#include "shares/share_mounts.hpp"
#include "shares/shares.hpp"
#include "shell/app_state.hpp"
#include "shell/ipc/commands.hpp"
#include "shell/store/store.hpp"

namespace velmora {

namespace {

constexpr const char* kNotReady = "The brain is not ready yet.";
constexpr const char* kUnknownShare = "unknown share";

using Owners = std::shared_ptr<const MountCommandOwners>;

std::optional<std::string> share_id_of(const CommandCall& call) {
    const auto id = parse_uuid(call.text("shareId"));
    if (!id) return std::nullopt;
    return uuid_text(*id);
}

// The drive letter asked for, or the sentence why there is none.
Result<char> drive_letter(DriveSupport& drive, const std::optional<std::string>& asked) {
    if (!asked || asked->empty()) {
        const auto free = drive.free_letter();
        if (!free) return fail("This computer has no free drive letters.");
        return *free;
    }
    char letter = (*asked)[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z') return fail("A drive letter is a single letter.");
    if (drive.letter_in_use(letter)) return fail(fmt::format("Drive {}: is already in use.", letter));
    return letter;
}

Task<Result<Json>> mount(Owners owners, std::shared_ptr<CommandCall> call) {
    const auto share_id = share_id_of(*call);
    if (!share_id) co_return fail(kUnknownShare);
    const auto asked_letter = call->opt_text("letter");
    if (!owners->brain_ready()) co_return fail(kNotReady);
    MountOpening opening;
    opening.share_id = *share_id;
    opening.label = call->opt_text("label").value_or("Shared folder");
    opening.host = call->opt_text("host").value_or("another computer");
    const bool open = owners->shares->mounts.list.with([&](const MountList& list) { return list.count(*share_id) != 0; });
    if (open) co_return fail("That share is already open on this computer.");
    auto letter = drive_letter(*owners->drive, asked_letter);
    if (!letter) co_return fail(std::move(letter.error()));
    opening.letter = *letter;
    co_return co_await mount_open(owners->shares, owners->cloud, std::move(opening), owners->stun_host);
}

Task<Result<Json>> unmount(Owners owners, std::shared_ptr<CommandCall> call) {
    const auto share_id = share_id_of(*call);
    if (!share_id) co_return fail(kUnknownShare);
    if (!owners->brain_ready()) co_return fail(kNotReady);
    unmount_share(*owners->shares, *share_id, "unmounted from the panel");
    co_return Json(true);
}

Task<Result<Json>> install_drive(Owners owners, std::shared_ptr<CommandCall>) {
    if (!owners->brain_ready()) co_return fail(kNotReady);
    auto installed = owners->drive->install();
    if (!installed) co_return fail(std::move(installed.error()));
    co_return Json(true);
}

using Body = Task<Result<Json>> (*)(Owners, std::shared_ptr<CommandCall>);

AsyncHandler bind(Owners owners, Body body) {
    return [owners = std::move(owners), body](std::shared_ptr<CommandCall> call) { return body(owners, std::move(call)); };
}

}  // namespace

void add_mount_commands(CommandTable& table, MountCommandOwners owners) {
    auto shared = std::make_shared<const MountCommandOwners>(std::move(owners));
    table.add_async("share_mount",
                    {{"shareId", ArgType::Text}, {"label", ArgType::Text, true}, {"host", ArgType::Text, true},
                     {"letter", ArgType::Text, true}},
                    bind(shared, mount));
    table.add_async("share_unmount", {{"shareId", ArgType::Text}}, bind(shared, unmount));
    table.add_async("share_install_drive", {}, bind(shared, install_drive));
}

void add_mount_commands(CommandTable& table, std::shared_ptr<Shares> shares, std::shared_ptr<CloudAccount> account) {
    MountCommandOwners owners;
    owners.shares = std::move(shares);
    owners.brain_ready = [weak = std::weak_ptr<CloudAccount>(account)] {
        auto a = weak.lock();
        return a && a->ready_brain() != nullptr;
    };
    // Calls that carry the token go only to the cloud that issued it.
    owners.cloud.base = [weak = std::weak_ptr<CloudAccount>(account)] {
        auto a = weak.lock();
        if (!a) return std::string(kBuiltinCloudBaseUrl);
        return cloud_token_base(*a->app.store).value_or(cloud_base_url(*a->app.store));
    };
    owners.cloud.token = account->token_fn();
    owners.cloud.http = account->http;
    owners.drive = std::make_shared<AbsentDriveSupport>();
    add_mount_commands(table, std::move(owners));
}

}  // namespace velmora
