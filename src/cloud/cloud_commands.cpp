#include "cloud/cloud_commands.hpp"

#include <string>
#include <utility>

#include "brain/brain.hpp"
#include "cloud/cloud_account.hpp"
#include "cloud/cloud_links.hpp"
#include "cloud/device_link.hpp"
#include "shell/ipc/commands.hpp"

namespace velmora {

namespace {

constexpr const char* kNotReady = "The brain is not ready yet.";

Task<Result<Json>> link_start(std::shared_ptr<CloudAccount> account, std::shared_ptr<CommandCall>) {
    auto brain = account->ready_brain();
    if (!brain) co_return fail(kNotReady);
    co_return co_await cloud_link_start(*account, std::move(brain));
}

Task<Result<Json>> link_poll(std::shared_ptr<CloudAccount> account, std::shared_ptr<CommandCall> call) {
    auto brain = account->ready_brain();
    if (!brain) co_return fail(kNotReady);
    co_return cloud_link_poll(*account, *brain, call->text("pollToken"));
}

Task<Result<Json>> workspace(std::shared_ptr<CloudAccount> account, std::shared_ptr<CommandCall>) {
    if (!account->ready_brain()) co_return fail(kNotReady);
    co_return co_await cloud_workspace(*account);
}

Task<Result<Json>> meeting(std::shared_ptr<CloudAccount> account, std::shared_ptr<CommandCall> call) {
    if (!account->ready_brain()) co_return fail(kNotReady);
    co_return co_await cloud_meeting_create(*account, call->opt_text("title"));
}

Task<Result<Json>> console_url(std::shared_ptr<CloudAccount> account, std::shared_ptr<CommandCall> call) {
    if (!account->ready_brain()) co_return fail(kNotReady);
    co_return Json(co_await cloud_console_url(*account, call->text("path")));
}

using Body = Task<Result<Json>> (*)(std::shared_ptr<CloudAccount>, std::shared_ptr<CommandCall>);

AsyncHandler bind(std::shared_ptr<CloudAccount> account, Body body) {
    return [account = std::move(account), body](std::shared_ptr<CommandCall> call) { return body(account, std::move(call)); };
}

}  // namespace

void add_cloud_commands(CommandTable& table, std::shared_ptr<CloudAccount> account) {
    table.add_async("cloud_link_start", {}, bind(account, link_start));
    table.add_async("cloud_link_poll", {{"pollToken", ArgType::Text}}, bind(account, link_poll));
    table.add_async("cloud_workspace", {}, bind(account, workspace));
    table.add_async("cloud_meeting_create", {{"title", ArgType::Text, true}}, bind(account, meeting));
    table.add_async("cloud_console_url", {{"path", ArgType::Text}}, bind(account, console_url));
}

}  // namespace velmora
