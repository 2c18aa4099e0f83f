#include "workflows/nodes/http_request_node.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "brain/brain.hpp"
#include "platform/net/http_client.hpp"
#include "util/base64.hpp"
#include "util/js_string.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "workflows/nodes/node_values.hpp"
#include "workflows/nodes/templating.hpp"

namespace velmora {

namespace {

using namespace asio::experimental::awaitable_operators;
namespace ip = asio::ip;

constexpr std::string_view kTimedOutMarker = kTimedOutText;

// ---- URLs, read by libcurl's own parser, so the node checks the URL curl will connect to ----

Result<Url> parse_url(std::string_view text) {
    auto url = Url::read(text);
    if (!url) return fail(fmt::format("Bad URL: {}", url.error()));
    return url;
}

// The reference resolved against the base URL; none when it does not give an http(s) URL.
std::optional<std::string> resolve_reference(const std::string& base, const std::string& reference) {
    auto h = parse_url(base);
    if (!h) return std::nullopt;
    auto next = h->resolve(reference);
    if (!next) return std::nullopt;
    const std::string scheme = ascii_lower(next->scheme());
    if (scheme != "http" && scheme != "https") return std::nullopt;
    return next->text();
}


std::string form_decode(std::string_view s) {
    std::string plus(s);
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return percent_decode(plus);
}

std::string form_pairs(const Json& object) {
    std::string out;
    for (const auto& [name, value] : object_entries(object)) {
        if (!out.empty()) out += '&';
        out += form_encode(name) + "=" + form_encode(json_param_text(&value));
    }
    return out;
}

std::string with_query_pair(const std::string& url, std::string_view name, std::string_view value) {
    auto h = parse_url(url);
    if (!h) return url;
    std::string query = h->query().value_or("");
    if (!query.empty()) query += '&';
    query += form_encode(name) + "=" + form_encode(value);
    h->set_query(query);
    return h->text();
}

// ---- parameters ----

std::string text_of(const Json& params, std::string_view key) {
    const Json* v = json_member(params, key);
    return v ? value_to_string_or_empty(*v) : std::string();
}

Result<HttpHeaders> header_list(const Json& params) {
    HttpHeaders headers;
    Json object;
    const Json* given = json_member(params, "headers");
    if (given && given->is_object()) {
        object = *given;
    } else if (given && given->is_string()) {
        const std::string text(trim_unicode(given->get<std::string>()));
        if (!text.empty()) {
            auto parsed = parse_json(text);
            if (!parsed) return fail("Headers is not valid JSON: " + parsed.error());
            object = std::move(*parsed);
        }
    }
    if (object.is_object())
        for (const auto& [name, value] : object_entries(object)) headers.push_back({name, json_param_text(&value)});

    const Json* auth = json_member(params, "auth");
    const Json no_auth = Json::object();
    const Json& a = auth && auth->is_object() ? *auth : no_auth;
    const std::string type = text_of(a, "type");
    if (type.empty() || type == "none") return headers;
    if (type == "basic") {
        headers.push_back({"Authorization", "Basic " + base64_encode(text_of(a, "user") + ":" + text_of(a, "password"))});
    } else if (type == "bearer") {
        const std::string token(trim_unicode(text_of(a, "token")));
        if (token.empty()) return fail("Bearer auth has no token.");
        headers.push_back({"Authorization", "Bearer " + token});
    } else if (type == "header") {
        const std::string name(trim_unicode(text_of(a, "name")));
        if (name.empty()) return fail("Header auth has no header name.");
        headers.push_back({name, text_of(a, "value")});
    } else {
        return fail(fmt::format("Unknown auth type \"{}\".", type));
    }
    return headers;
}

std::chrono::milliseconds timeout_of(const Json& params) {
    const Json* v = json_member(params, "timeoutMs");
    const auto n = v ? value_as_number(*v) : std::nullopt;
    if (!n || !std::isfinite(*n) || *n <= 0) return std::chrono::milliseconds(30000);
    return std::chrono::milliseconds(static_cast<int64_t>(std::clamp(*n, 1000.0, 300000.0)));
}

enum class PageMode { off, page, cursor, link };

struct Pagination {
    PageMode mode = PageMode::off;
    int64_t max_pages = 20;
    int64_t start_page = 1;
    std::string param;
    std::string cursor_path;
    std::string items_path;
};

Pagination pagination_of(const Json& params) {
    Pagination p;
    const Json* given = json_member(params, "pagination");
    if (!given || !given->is_object()) return p;
    const std::string mode = text_of(*given, "mode");
    if (mode == "page") p.mode = PageMode::page;
    else if (mode == "cursor") p.mode = PageMode::cursor;
    else if (mode == "link") p.mode = PageMode::link;
    else return p;
    if (const Json* v = json_member(*given, "maxPages")) {
        const auto n = value_as_number(*v);
        if (n && std::isfinite(*n) && *n >= 1) p.max_pages = static_cast<int64_t>(std::min(std::trunc(*n), 200.0));
    }
    if (const Json* v = json_member(*given, "startPage"); v && !v->is_null()) {
        const auto n = value_as_number(*v);
        if (n && std::isfinite(*n)) {
            const double t = std::trunc(*n);
            constexpr double kMax = 9223372036854775807.0;
            p.start_page = t >= kMax ? std::numeric_limits<int64_t>::max()
                           : t <= -kMax ? std::numeric_limits<int64_t>::min()
                                        : static_cast<int64_t>(t);
        }
    }
    std::string param(trim_unicode(text_of(*given, "param")));
    p.param = param.empty() ? (p.mode == PageMode::cursor ? "cursor" : "page") : text_of(*given, "param");
    p.cursor_path = text_of(*given, "cursorPath");
    p.items_path = text_of(*given, "itemsPath");
    return p;
}

// ---- the address check ----

std::optional<ip::address> literal_address(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (const size_t zone = host.find('%'); zone != std::string::npos) host.resize(zone);
    boost::system::error_code ec;
    const ip::address a = ip::make_address(host, ec);
    if (ec) return std::nullopt;
    return a;
}

Task<std::vector<ip::address>> system_resolve(Brain& brain, std::string host, uint16_t port) {
    auto lookup = [host = std::move(host), port] {
        std::vector<ip::address> out;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return out;
        for (addrinfo* ai = list; ai; ai = ai->ai_next) {
            if (ai->ai_family == AF_INET) {
                const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
                out.push_back(ip::address_v4(ntohl(sa->sin_addr.s_addr)));
            } else if (ai->ai_family == AF_INET6) {
                const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
                ip::address_v6::bytes_type bytes;
                std::copy(std::begin(sa->sin6_addr.s6_addr), std::end(sa->sin6_addr.s6_addr), bytes.begin());
                out.push_back(ip::address_v6(bytes));
            }
        }
        ::freeaddrinfo(list);
        return out;
    };
    co_return co_await run_blocking(brain.runtime.blocking_pool(), std::move(lookup));
}

std::string refusal(std::string_view host, std::string_view reason) {
    return fmt::format(
        "This URL points at {} ({}). Tick \"Allow private addresses\" on this step if that is deliberate.", host,
        reason);
}

// The curl "host:port:addresses" entry that pins the connection to the checked addresses, or
// the refusal sentence. A literal address needs no entry (an empty text).
Task<Result<std::string>> check_target(Brain& brain, const std::string& url, const AddressPolicy& policy) {
    auto h = parse_url(url);
    if (!h) co_return fail(std::move(h.error()));
    const std::string host = ascii_lower(h->host());
    if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") || host == kMetadataHost)
        co_return fail(refusal(host, "this machine or its local network"));
    if (host.empty()) co_return fail(refusal(host, "nothing resolvable"));
    if (auto literal = literal_address(host)) {
        if (policy.refused(*literal)) co_return fail(refusal(host, "a private or loopback address"));
        co_return std::string();
    }
    const std::string port_text = h->port_or_default().value_or("80");
    const uint16_t port = static_cast<uint16_t>(std::strtoul(port_text.c_str(), nullptr, 10));
    std::vector<ip::address> addresses;
    if (policy.resolve) addresses = co_await policy.resolve(brain, host, port);
    else addresses = co_await system_resolve(brain, host, port);
    if (addresses.empty()) co_return fail(refusal(host, "nothing resolvable"));
    std::string list;
    for (const auto& a : addresses) {
        if (policy.refused(a)) co_return fail(refusal(host, "a private or loopback address"));
        if (!list.empty()) list += ',';
        list += a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    }
    co_return fmt::format("{}:{}:{}", host, port, list);
}

// ---- one exchange ----

struct Exchange {
    int status = 0;
    HttpHeaders headers;
    std::string url;
    std::string text;
};

struct Hop {
    std::string method;
    std::string url;
    HttpHeaders headers;
    std::optional<std::string> body;
};

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string origin_of(const std::string& url) {
    auto h = parse_url(url);
    if (!h) return url;
    return ascii_lower(h->scheme()) + "://" + ascii_lower(h->host()) + ":" + h->port_or_default().value_or("");
}

Task<Result<std::string>> read_limited(HttpResponse& response) {
    std::string all;
    for (;;) {
        auto chunk = co_await response.next_chunk();
        if (!chunk) co_return fail(std::move(chunk.error()));
        if (!*chunk) break;
        if (all.size() + (*chunk)->size() > kHttpNodeBodyBytes) co_return fail("Response body is larger than 64 MB.");
        all += **chunk;
    }
    co_return decode_text(all, response.charset());
}

// Sends the request and follows its redirects (each target checked like the first), then
// reads the final body.
Task<Result<Exchange>> exchange(std::shared_ptr<Brain> brain, Hop hop, bool allow_private, AddressPolicy policy,
                                std::chrono::milliseconds timeout) {
    for (int redirects = 0;; ++redirects) {
        HttpRequest request;
        request.method = hop.method;
        request.url = hop.url;
        request.headers = hop.headers;
        request.proxy = std::string();
        request.default_content_type = false;
        request.total_timeout = timeout;
        request.connect_timeout = std::min(timeout, brain->http->options().connect_timeout);
        if (!allow_private) {
            auto pin = co_await check_target(*brain, hop.url, policy);
            if (!pin) co_return fail(std::move(pin.error()));
            if (!pin->empty()) request.resolve.push_back(std::move(*pin));
        }
        if (hop.body && hop.method != "GET" && hop.method != "HEAD") request.body = *hop.body;
        else if (hop.method == "POST") request.body.clear();
        auto sent = co_await brain->http->send(std::move(request));
        if (!sent) co_return fail(std::move(sent.error()));
        HttpResponse response = std::move(*sent);
        const auto location = response.header("location");
        if (is_redirect(response.status()) && location && !trim_unicode(*location).empty()) {
            if (redirects >= kHttpNodeMaxRedirects)
                co_return fail(fmt::format("The server redirected more than {} times.", kHttpNodeMaxRedirects));
            auto next = resolve_reference(hop.url, std::string(trim_unicode(*location)));
            if (!next) co_return fail("The server redirected to an address that is not an http(s) URL.");
            const int s = response.status();
            if (s == 303 ? hop.method != "HEAD" : (s == 301 || s == 302) && hop.method == "POST") {
                hop.method = "GET";
                hop.body.reset();
            }
            // As curl does when it follows: credentials stay with the origin they were meant for.
            if (origin_of(*next) != origin_of(hop.url))
                std::erase_if(hop.headers, [](const HttpHeader& h) {
                    const std::string n = ascii_lower(h.name);
                    return n == "authorization" || n == "cookie" || n == "proxy-authorization";
                });
            hop.url = std::move(*next);
            continue;
        }
        Exchange out;
        out.status = response.status();
        out.headers = response.headers();
        out.url = hop.url;
        auto text = co_await read_limited(response);
        if (!text) co_return fail(std::move(text.error()));
        out.text = std::move(*text);
        co_return out;
    }
}

Task<Result<Exchange>> exchange_within(std::shared_ptr<Brain> brain, Hop hop, bool allow_private, AddressPolicy policy,
                                       std::chrono::milliseconds timeout) {
    // A little after curl's own limit, for the name lookups and the redirects around it.
    auto raced = co_await (exchange(brain, std::move(hop), allow_private, std::move(policy), timeout) ||
                           sleep_for(timeout + std::chrono::milliseconds(500)));
    const std::string timed_out = fmt::format("Request timed out after {}ms.", timeout.count());
    if (raced.index() == 1) co_return fail(timed_out);
    auto result = std::get<0>(std::move(raced));
    if (!result && result.error().find(kTimedOutMarker) != std::string::npos) co_return fail(timed_out);
    co_return result;
}

Json headers_object(const HttpHeaders& headers) {
    Json out = Json::object();
    for (const auto& h : headers) {
        const std::string name = ascii_lower(h.name);
        const std::string value = utf8_lossy(h.value);
        if (out.contains(name)) out[name] = out[name].get<std::string>() + ", " + value;
        else out[name] = value;
    }
    return out;
}

std::string header_joined(const HttpHeaders& headers, std::string_view name) {
    std::string out;
    for (const auto& h : headers)
        if (ascii_lower(h.name) == name) out += (out.empty() ? "" : ", ") + h.value;
    return out;
}

Json parse_body(const Exchange& x, std::string_view format) {
    const auto cut = [&] { return Json(std::string(utf8_prefix(x.text, kHttpNodeTextChars))); };
    const auto as_json = [&] {
        auto parsed = parse_json(x.text);
        return parsed ? std::move(*parsed) : cut();
    };
    if (format == "text") return cut();
    if (format == "json") return as_json();
    std::string type = header_joined(x.headers, "content-type");
    const bool visible = std::all_of(type.begin(), type.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
    type = visible ? ascii_lower(type) : std::string();
    if (type.find("application/json") != std::string::npos || type.find("+json") != std::string::npos) return as_json();
    return cut();
}

}  // namespace

bool is_private_addr(const asio::ip::address& address) {
    const auto v4_refused = [](const ip::address_v4& a) {
        const uint32_t n = a.to_uint();
        const auto in = [n](uint32_t net, int bits) { return bits == 0 || (n >> (32 - bits)) == (net >> (32 - bits)); };
        return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) ||
               in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0000000, 24) || in(0xC0000200, 24) ||
               in(0xC0A80000, 16) || in(0xC6336400, 24) || in(0xCB007100, 24) || in(0xE0000000, 4) ||
               in(0xF0000000, 4);
    };
    if (address.is_v4()) return v4_refused(address.to_v4());
    const auto b = address.to_v6().to_bytes();
    const auto embedded = [&b] { return ip::address_v4(ip::address_v4::bytes_type{b[12], b[13], b[14], b[15]}); };
    const bool first_80_zero = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; });
    if (first_80_zero && b[10] == 0 && b[11] == 0) return true;  // ::, ::1 and ::a.b.c.d (all refused or reserved)
    if (first_80_zero && b[10] == 0xff && b[11] == 0xff) return v4_refused(embedded());
    static constexpr std::array<uint8_t, 12> kNat64{0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::equal(kNat64.begin(), kNat64.end(), b.begin())) return v4_refused(embedded());
    if ((b[0] & 0xfe) == 0xfc) return true;                     // fc00::/7
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;     // fe80::/10
    if (b[0] == 0xff) return true;                              // ff00::/8
    return false;
}

Result<std::optional<std::string>> form_body_text(const Json& params) {
    const Json* body = json_member(params, "body");
    if (!body || body->is_null() || (body->is_string() && body->get<std::string>().empty()))
        return std::optional<std::string>();
    if (text_of(params, "bodyType") != "form") {
        if (body->is_string()) return std::optional<std::string>(body->get<std::string>());
        return std::optional<std::string>(dump_json(*body));
    }
    if (body->is_object()) return std::optional<std::string>(form_pairs(*body));
    if (body->is_string()) {
        auto parsed = parse_json(body->get<std::string>());
        if (!parsed) return fail("Form body is not valid JSON: " + parsed.error());
        return std::optional<std::string>(parsed->is_object() ? form_pairs(*parsed) : std::string());
    }
    return fail("Form body must be an object.");
}

Json page_items(const std::vector<Json>& bodies) {
    Json items = Json::array();
    for (const Json& body : bodies) {
        if (body.is_array())
            for (const Json& item : body) items.push_back(item);
        else items.push_back(body);
    }
    return items;
}

std::string strip_query_param(std::string_view url, std::string_view name) {
    auto h = parse_url(url);
    if (!h) return std::string(url);
    const auto query = h->query();
    if (!query) return h->text();
    std::string kept;
    size_t start = 0;
    while (start <= query->size()) {
        size_t end = query->find('&', start);
        if (end == std::string::npos) end = query->size();
        const std::string_view pair(query->data() + start, end - start);
        if (!pair.empty() && form_decode(pair.substr(0, pair.find('='))) != name) {
            if (!kept.empty()) kept += '&';
            kept += pair;
        }
        start = end + 1;
    }
    h->set_query(kept);
    return h->text();
}

std::optional<std::string> next_link(std::string_view header) {
    size_t start = 0;
    while (start <= header.size()) {
        size_t end = header.find(',', start);
        if (end == std::string_view::npos) end = header.size();
        const std::string_view entry = header.substr(start, end - start);
        start = end + 1;
        std::vector<std::string_view> pieces;
        size_t p = 0;
        while (p <= entry.size()) {
            size_t q = entry.find(';', p);
            if (q == std::string_view::npos) q = entry.size();
            pieces.push_back(entry.substr(p, q - p));
            p = q + 1;
        }
        bool next = false;
        for (size_t i = 1; i < pieces.size() && !next; ++i) {
            std::string rel = ascii_lower(trim_unicode(pieces[i]));
            std::erase(rel, ' ');
            next = rel == "rel=\"next\"" || rel == "rel='next'" || rel == "rel=next";
        }
        if (!next) continue;
        std::string_view target = trim_unicode(pieces[0]);
        if (target.starts_with('<')) target.remove_prefix(1);
        if (target.ends_with('>')) target.remove_suffix(1);
        return std::string(trim_unicode(target));
    }
    return std::nullopt;
}

Task<Result<Json>> http_request_node(std::shared_ptr<Brain> brain, Json params, AddressPolicy policy) {
    std::string method = unicode_upper(text_of(params, "method"));
    if (method.empty()) method = "GET";
    const std::string url(trim_unicode(text_of(params, "url")));
    const std::string lower_url = ascii_lower(url);
    if (!lower_url.starts_with("http://") && !lower_url.starts_with("https://"))
        co_return fail("HTTP node needs an http(s) URL.");
    if (!std::all_of(method.begin(), method.end(), is_tchar))
        co_return fail(fmt::format("'{}' is not a valid HTTP method.", method));
    const auto timeout = timeout_of(params);
    const Json* allow = json_member(params, "allowPrivate");
    const bool allow_private = allow && is_truthy(*allow);
    auto headers = header_list(params);
    if (!headers) co_return fail(std::move(headers.error()));
    auto parsed = parse_url(url);
    if (!parsed) co_return fail(std::move(parsed.error()));
    std::string first_url = parsed->text();
    if (const Json* query = json_member(params, "query"); query && query->is_object())
        for (const auto& [name, value] : object_entries(*query))
            first_url = with_query_pair(first_url, name, json_param_text(&value));
    auto body = form_body_text(params);
    if (!body) co_return fail(std::move(body.error()));
    const Pagination pages = pagination_of(params);
    const std::string format = text_of(params, "responseFormat");
    if (!brain->http) co_return fail("The HTTP client is not available.");

    const int64_t allowed = pages.mode == PageMode::off ? 1 : pages.max_pages;
    std::vector<Json> bodies;
    std::optional<Exchange> last;
    std::string page_url = first_url;
    int64_t page = pages.start_page;
    for (int64_t made = 0; made < allowed; ++made) {
        if (stop_requested(*brain)) co_return fail("Stopped by the user.");
        if (pages.mode == PageMode::page && !(made == 0 && page == 1))
            page_url = with_query_pair(strip_query_param(page_url, pages.param), pages.param, std::to_string(page));
        Hop hop{method, page_url, *headers, *body};
        auto x = co_await exchange_within(brain, std::move(hop), allow_private, policy, timeout);
        if (!x) co_return fail(std::move(x.error()));
        Json parsed_body = parse_body(*x, format);
        last = std::move(*x);
        const bool ok = last->status >= 200 && last->status <= 299;
        std::optional<std::string> next;
        if (pages.mode == PageMode::page) {
            ++page;
            const bool empty_page = parsed_body.is_array() && parsed_body.empty();
            bool stop = empty_page;
            if (!stop && !trim_unicode(pages.items_path).empty()) {
                const Json items = value_at_path(parsed_body, pages.items_path);
                stop = items.is_array() && items.empty();
            }
            if (!stop) next = page_url;
        } else if (pages.mode == PageMode::cursor) {
            const Json cursor = value_at_path(parsed_body, pages.cursor_path);
            const std::string text = cursor.is_null() ? std::string() : json_param_text(&cursor);
            if (!text.empty()) next = with_query_pair(strip_query_param(page_url, pages.param), pages.param, text);
        } else if (pages.mode == PageMode::link) {
            if (auto link = next_link(header_joined(last->headers, "link")); link && !link->empty())
                next = resolve_reference(page_url, *link);
        }
        bodies.push_back(std::move(parsed_body));
        if (!ok || !next) break;
        page_url = std::move(*next);
    }
    if (!last) co_return fail("No response.");
    Json out = Json::object();
    out["status"] = last->status;
    out["ok"] = last->status >= 200 && last->status <= 299;
    out["statusText"] = std::string(http_reason_phrase(last->status));
    out["headers"] = headers_object(last->headers);
    if (pages.mode == PageMode::off) out["body"] = std::move(bodies.front());
    else out["body"] = Json{{"pages", bodies.size()}, {"items", page_items(bodies)}};
    co_return out;
}

}  // namespace velmora
