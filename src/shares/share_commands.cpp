#include "shares/share_commands.hpp"

#include <string>
#include <utility>

#include "brain/brain.hpp"
#include "cloud/cloud_state.hpp"
#include "platform/desktop/dialogs.hpp"
#include "shares/share_list.hpp"
#include "shares/shares.hpp"
#include "shell/ipc/commands.hpp"

namespace velmora {

namespace {

constexpr const char* kNotReady = "The brain is not ready yet.";

struct Bound {
    std::shared_ptr<Shares> shares;
    ShareBrainLookup brain;
    ShareCommandTimings timings;
};

Task<FolderAnswer> pick_with(MessageDialogs* dialogs, std::chrono::milliseconds limit, std::string title) {
    if (!dialogs) co_return FolderAnswer{};
    co_return co_await ask_for_folder(*dialogs, std::move(title), limit);
}

// The platform's folder chooser the brain's questions use.
FolderPicker picker_of(Brain& brain, std::chrono::milliseconds limit) {
    MessageDialogs* dialogs = brain.cloud->desktop.copy().dialogs;
    return [dialogs, limit](std::string title) { return pick_with(dialogs, limit, std::move(title)); };
}

Task<Result<Json>> list_command(Bound bound, std::shared_ptr<CommandCall>) {
    if (!bound.brain()) co_return fail(kNotReady);
    co_return co_await share_list(*bound.shares);
}

Task<Result<Json>> create_command(Bound bound, std::shared_ptr<CommandCall> call) {
    auto brain = bound.brain();
    if (!brain) co_return fail(kNotReady);
    co_return co_await share_create(*bound.shares, share_cloud_of(*brain, bound.timings.sync_limit),
                                    picker_of(*brain, bound.timings.picker_limit), call->opt_text("path"),
                                    call->opt_text("label"));
}

Task<Result<Json>> remove_command(Bound bound, std::shared_ptr<CommandCall> call) {
    const std::string id = call->text("shareId");
    if (!share_id_of(id)) co_return fail("unknown share");
    auto brain = bound.brain();
    if (!brain) co_return fail(kNotReady);
    co_return co_await share_remove(*bound.shares, share_cloud_of(*brain, bound.timings.sync_limit), id);
}

Task<Result<Json>> mode_command(Bound bound, std::shared_ptr<CommandCall> call) {
    const std::string id = call->text("shareId");
    if (!share_id_of(id)) co_return fail("unknown share");
    auto brain = bound.brain();
    if (!brain) co_return fail(kNotReady);
    co_return co_await share_set_mode(*bound.shares, share_cloud_of(*brain, bound.timings.sync_limit), id,
                                      call->flag("writable"));
}

using Body = Task<Result<Json>> (*)(Bound, std::shared_ptr<CommandCall>);

AsyncHandler bind(const Bound& bound, Body body) {
    return [bound, body](std::shared_ptr<CommandCall> call) { return body(bound, std::move(call)); };
}

}  // namespace

void add_share_commands(CommandTable& table, std::shared_ptr<Shares> shares, ShareBrainLookup brain,
                        ShareCommandTimings timings) {
    const Bound bound{std::move(shares), std::move(brain), timings};
    table.add_async("share_list", {}, bind(bound, list_command));
    table.add_async("share_create", {{"path", ArgType::Text, true}, {"label", ArgType::Text, true}},
                    bind(bound, create_command));
    table.add_async("share_remove", {{"shareId", ArgType::Text}}, bind(bound, remove_command));
    table.add_async("share_set_mode", {{"shareId", ArgType::Text}, {"writable", ArgType::Boolean}},
                    bind(bound, mode_command));
}

}  // namespace velmora
