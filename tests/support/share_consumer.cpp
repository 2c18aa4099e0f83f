#include "support/share_consumer.hpp"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace velmora::testing {

using namespace asio::experimental::awaitable_operators;

ShareConsumer::ShareConsumer(Runtime& runtime) : runtime_(runtime), gathered_(runtime.executor()) {}

Task<Result<std::shared_ptr<ShareConsumer>>> ShareConsumer::start(Runtime& runtime, Options options) {
    auto consumer = std::make_shared<ShareConsumer>(runtime);
    PeerLinkOptions link_options;
    link_options.ice_servers = options.ice_servers;
    std::weak_ptr<PeerEventHandler> handler = consumer;
    auto link = co_await PeerLink::create(runtime, std::move(link_options), handler);
    if (!link) co_return fail(link.error());
    consumer->link_ = std::move(*link);
    consumer->channel_ = consumer->link_->create_data_channel(options.label);
    if (!consumer->channel_) co_return fail("the consumer could not open its channel");
    auto offer = co_await consumer->link_->create_offer();
    if (!offer) co_return fail(offer.error());
    auto set = co_await consumer->link_->set_local_description(SdpKind::offer, *offer);
    if (!set) co_return fail(set.error());
    co_await (consumer->gathered_.wait() || sleep_for(options.gathering_limit));
    auto text = consumer->link_->local_description();
    if (!text) co_return fail("the consumer has no offer");
    consumer->offer_ = std::move(*text);
    co_return consumer;
}

Task<Result<void>> ShareConsumer::accept(std::string answer) {
    auto description = parse_session_description(SdpKind::answer, answer);
    if (!description) co_return fail(description.error());
    co_return co_await link_->set_remote_description(std::move(*description));
}

Task<std::optional<DataChannelEvent>> ShareConsumer::next_event(std::chrono::milliseconds limit) {
    auto outcome = co_await (channel_->next_event() || sleep_for(limit));
    if (outcome.index() != 0) co_return std::nullopt;
    co_return std::get<0>(std::move(outcome));
}

Task<bool> ShareConsumer::opened(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!open_ && !closed_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto event = co_await next_event(left);
        if (!event) break;
        if (event->kind == DataChannelEvent::Kind::open) open_ = true;
        if (event->kind == DataChannelEvent::Kind::close) closed_ = true;
    }
    co_return open_;
}

Task<Result<void>> ShareConsumer::send(std::string bytes) { co_return co_await channel_->send(std::move(bytes)); }

Task<std::optional<std::string>> ShareConsumer::receive(std::chrono::milliseconds limit) {
    auto message = co_await receive_message(limit);
    if (!message) co_return std::nullopt;
    co_return std::move(message->data);
}

Task<std::optional<ShareConsumer::Message>> ShareConsumer::receive_message(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto event = co_await next_event(left);
        if (!event) break;
        if (event->kind == DataChannelEvent::Kind::open) open_ = true;
        if (event->kind == DataChannelEvent::Kind::close) closed_ = true;
        if (event->kind == DataChannelEvent::Kind::message) co_return Message{std::move(event->data), event->binary};
    }
    co_return std::nullopt;
}

Task<void> ShareConsumer::close() {
    if (link_) co_await link_->close();
}

void ShareConsumer::on_ice_gathering_state(IceGatheringState state) {
    if (state == IceGatheringState::complete) gathered_.fire();
}

void ShareConsumer::on_connection_state(PeerConnectionState state) {
    if (state == PeerConnectionState::failed || state == PeerConnectionState::closed) dropped_ = true;
}

}  // namespace velmora::testing
