#pragma once
// The http.request node: one request (or a run of pages) built from the node's rendered
// parameters and sent on the brain's shared HTTP client. Unless the node allows private
// addresses, every target (each page and each redirect, which the node follows itself) is
// resolved here first and refused when it points at this computer or its network; the
// connection then goes only to the addresses that were checked, and never through a proxy.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "platform/async/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

class Brain;

// Loopback, private, link-local, shared, documentation, multicast and reserved addresses, and
// IPv6 forms that carry a refused IPv4 address (mapped, compatible, the NAT64 prefix).
bool is_private_addr(const asio::ip::address& address);

// How the node decides where it may connect. Tests replace the rule to reach their servers on
// 127.0.0.1 while the check stays on, and the resolver to give names the addresses they want.
struct AddressPolicy {
    std::function<bool(const asio::ip::address&)> refused = is_private_addr;
    // The addresses of a host name; empty when it does not resolve. The default asks the system
    // resolver on the runtime's blocking pool.
    std::function<Task<std::vector<asio::ip::address>>(Brain&, std::string host, uint16_t port)> resolve;
};

inline constexpr size_t kHttpNodeTextChars = 200000;
inline constexpr size_t kHttpNodeBodyBytes = size_t{64} << 20;
inline constexpr int kHttpNodeMaxRedirects = 10;
// The instance-metadata service's name on the big cloud platforms.
inline constexpr std::string_view kMetadataHost = "metadata.google.internal";

// The node's output {status, ok, statusText, headers, body}, or its error sentence.
Task<Result<Json>> http_request_node(std::shared_ptr<Brain> brain, Json params, AddressPolicy policy = {});

// The request body of params body and bodyType: none, the text to send, or the error sentence.
Result<std::optional<std::string>> form_body_text(const Json& params);

// Every page body in order: an array gives its elements, anything else itself.
Json page_items(const std::vector<Json>& bodies);

// The URL without the query pairs named `name` (names compared decoded).
std::string strip_query_param(std::string_view url, std::string_view name);

// The target of the rel="next" entry of a Link header value, unresolved; none when absent.
std::optional<std::string> next_link(std::string_view link_header);

}  // namespace velmora
