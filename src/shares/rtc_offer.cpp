#include "shares/rtc_offer.hpp"

#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

namespace velmora {

using namespace asio::experimental::awaitable_operators;

namespace {

tl::unexpected<RtcOfferError> offer_error(std::string code, std::string message) {
    return tl::unexpected<RtcOfferError>(RtcOfferError{std::move(code), std::move(message)});
}

}  // namespace

std::vector<IceServer> rtc_ice_servers(bool use_default_stun, std::string_view stun_host) {
    if (!use_default_stun) return {};
    IceServer server;
    server.urls.push_back(fmt::format("stun:{}:{}", stun_host, kDefaultStunPort));
    return {server};
}

Task<tl::expected<RtcOfferAnswer, RtcOfferError>> rtc_offer_answer(Runtime& runtime, std::string offer,
                                                              bool use_default_stun,
                                                              std::weak_ptr<PeerEventHandler> handler,
                                                              std::shared_ptr<StopSignal> gathering,
                                                              RtcOfferOptions options) {
    // The offer is read before anything is built for it, so one that cannot be served costs no
    // pipeline. The stack's parser takes any text, so it is first checked for what a data-channel
    // connection cannot do without. Reading starts GStreamer the first time, which may scan its
    // plugins for seconds: that belongs on the blocking pool.
    // Wrapped in an optional because the pool's hand-back needs a value it can make empty.
    auto read = [&offer] { return std::make_optional(parse_session_description(SdpKind::offer, offer)); };
    auto read_offer = co_await run_blocking(runtime.blocking_pool(), read);
    auto& description = *read_offer;
    if (!description)
        co_return offer_error("bad_offer", fmt::format("the offer could not be read: {}", description.error()));

    PeerLinkOptions link_options;
    link_options.ice_servers = rtc_ice_servers(use_default_stun, options.stun_host);
    link_options.bind_address = "0.0.0.0:0";
    auto created = co_await PeerLink::create(runtime, std::move(link_options), std::move(handler));
    if (!created)
        co_return offer_error("peer_failed", fmt::format("This computer could not open a connection: {}", created.error()));
    std::shared_ptr<PeerLink> link = std::move(*created);

    auto remote = co_await link->set_remote_description(std::move(*description));
    if (!remote) {
        co_await link->close();
        co_return offer_error("bad_offer", fmt::format("the offer was refused: {}", remote.error()));
    }
    auto answer = co_await link->create_answer();
    if (!answer) {
        co_await link->close();
        co_return offer_error("peer_failed", fmt::format("could not answer: {}", answer.error()));
    }
    auto local = co_await link->set_local_description(SdpKind::answer, std::move(*answer));
    if (!local) {
        co_await link->close();
        co_return offer_error("peer_failed", fmt::format("could not answer: {}", local.error()));
    }

    // Running out of time is no error: the answer then carries what was gathered so far.
    co_await (gathering->wait() || sleep_for(options.gathering_limit));

    auto sdp = link->local_description();
    if (!sdp) {
        co_await link->close();
        co_return offer_error("peer_failed", "this computer produced no answer");
    }
    co_return RtcOfferAnswer{std::move(link), std::move(*sdp)};
}

Task<tl::expected<RtcOfferAnswer, RtcOfferError>> rtc_offer_answer(Runtime& runtime, std::string offer,
                                                              bool use_default_stun,
                                                              std::weak_ptr<PeerEventHandler> handler,
                                                              std::shared_ptr<StopSignal> gathering) {
    RtcOfferOptions options;
    co_return co_await rtc_offer_answer(runtime, std::move(offer), use_default_stun, std::move(handler),
                                        std::move(gathering), options);
}

}  // namespace velmora
