#pragma once
// Outgoing HTTP and HTTPS on libcurl's multi interface. Each client owns one network thread
// that drives every transfer; coroutines hand it requests and are woken when the status line
// and headers, a piece of the body or the end arrive, so no runtime worker ever blocks on the
// network. TLS peers are verified against the system's certificate store.
//
// Every wait here is cancellable by Asio's per-operation cancellation, so
// `co_await (client->send(req) || stop.wait())` ends at once when the stop wins; cancelling or
// dropping a request or a response aborts its transfer.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

struct HttpHeader {
    std::string name;
    std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;  // sent in this order
    std::string body;     // sent when not empty, or always for POST
    // Zero means the client's own connect timeout.
    std::chrono::milliseconds connect_timeout{0};
    // Zero means no limit on the whole exchange, which streamed replies need.
    std::chrono::milliseconds total_timeout{0};
    // The proxy that carries the request: unset, the environment's (http_proxy and the like);
    // empty, none; otherwise that proxy's URL. 127.0.0.1, ::1 and localhost never go through a
    // proxy, whatever is set here or in the environment.
    std::optional<std::string> proxy;
    // Addresses the connection must use instead of resolving the host itself, as curl's
    // "host:port:address[,address]" entries (IPv6 addresses in brackets).
    std::vector<std::string> resolve;
    // curl labels a body it sends as a form unless told otherwise; a caller that sends exactly
    // the headers it was given turns that off (a Content-Type of its own still goes out).
    bool default_content_type = true;
    // Redirects are followed, at most 10 in a row (a longer chain fails the request); the
    // response is then the last one, its url() the address it came from.
    bool follow_redirects = false;
    // A request to an https address follows redirects only to https addresses: a redirect to
    // http (or any other scheme) fails the request instead of leaving TLS.
    bool redirects_stay_https = false;
    // No Accept-Encoding: the body arrives as the server stores it, so byte offsets in it are
    // offsets in the file (a download resumed with Range needs that).
    bool identity_encoding = false;

    // A POST of compact JSON with "content-type: application/json" before the given headers.
    static HttpRequest post_json(std::string url, const Json& body, HttpHeaders headers = {});
};

// The first value of the header (names compared without regard to ASCII case).
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

// The hosts that are always reached directly, added to the environment's no_proxy list.
inline constexpr std::string_view kLoopbackNoProxy = "127.0.0.1,::1,localhost";

// The no-proxy list of every request: the environment's no_proxy (or NO_PROXY) followed by the
// loopback hosts; a lone "*" (no proxy at all) is kept as it is.
std::string no_proxy_list();

// Refuses names that are not HTTP tokens and values holding CR, LF or NUL, which could smuggle
// extra header lines into the request. The message names the header but never shows its value.
Result<void> check_request_headers(const HttpHeaders& headers);

namespace detail {
struct HttpTransfer;
class HttpEngine;
}  // namespace detail

// What kind of failure ended a request, for callers that word it themselves.
enum class HttpFailure {
    none,
    setup,           // the request could not be prepared (an unusable address, a header refused)
    sending,         // no response: name, connection, TLS, time limit
    redirect_limit,  // more than 10 redirects in a row
    redirect_refused,  // a redirect to an address the request may not follow (another scheme)
    body_cut,        // the body broke off after the response had begun
};

class HttpResponse {
public:
    HttpResponse();
    ~HttpResponse();
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;

    // A response whose body is already in hand: it reads like one that came off the wire.
    static HttpResponse from_parts(int status, int version, HttpHeaders headers, std::string url,
                                   std::string body);

    int status() const { return status_; }
    // 10, 11, 20 or 30 for HTTP/1.0, 1.1, 2 and 3; 0 when unknown.
    int version() const { return version_; }
    const HttpHeaders& headers() const { return headers_; }
    std::optional<std::string> header(std::string_view name) const { return find_header(headers_, name); }
    const std::string& url() const { return url_; }
    // The charset parameter of content-type, lower-cased; empty when none is given.
    std::string charset() const;

    // The next piece of the body as it arrived; nullopt at its end; a sentence when the
    // connection failed part-way. Cancellable.
    Task<Result<std::optional<std::string>>> next_chunk();
    // What next_chunk would answer at once, taken without waiting (and without the coroutine a
    // wait needs): a piece already queued, the end or the failure already known. None when
    // next_chunk would have to wait, so a reader that is behind the network takes the queued
    // pieces one after another without setting up a wait for each.
    std::optional<Result<std::optional<std::string>>> try_next_chunk();
    // The rest of the body. Fails when it grows past max_bytes.
    Task<Result<std::string>> read_body(size_t max_bytes = kDefaultBodyLimit);
    // The rest of the body as UTF-8, decoded from the charset the server declared.
    Task<Result<std::string>> read_text(size_t max_bytes = kDefaultBodyLimit);
    // The rest of the body parsed as JSON (decoding failures are reported as sentences).
    Task<Result<Json>> read_json(size_t max_bytes = kDefaultBodyLimit);

    static constexpr size_t kDefaultBodyLimit = size_t{64} << 20;

private:
    friend class HttpClient;
    int status_ = 0;
    int version_ = 0;
    HttpHeaders headers_;
    std::string url_;
    std::string held_;   // body bytes already in hand, handed out first
    bool ended_ = true;  // no transfer behind the held bytes
    std::shared_ptr<detail::HttpEngine> engine_;
    std::shared_ptr<detail::HttpTransfer> transfer_;
};

class HttpClient {
public:
    struct Options {
        std::chrono::milliseconds connect_timeout{20000};
        // Empty: the requests carry no User-Agent header.
        std::string user_agent = "ai-velmora/1.3.0";
        // Body bytes buffered per transfer before the network thread pauses it for the reader.
        size_t buffer_limit = size_t{4} << 20;
        // Test builds only: the one authority to trust instead of the system's, for https on
        // loopback. Ignored in other builds.
        std::string ca_file;
    };

    static Result<std::shared_ptr<HttpClient>> create(Options options);
    static Result<std::shared_ptr<HttpClient>> create() { return create(Options{}); }
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and resolves once the final status line and headers have arrived; the
    // body stays on the wire until the response is read. Fails with a sentence for a header
    // that may not be sent, an unusable URL, or a connection, TLS or time-out failure.
    Task<Result<HttpResponse>> send(HttpRequest request);
    // The same, ended by the stop signal with "The request was stopped."
    Task<Result<HttpResponse>> send(HttpRequest request, StopSignal& stop);
    // send, with the kind of a failure written to `failure` (none on success).
    Task<Result<HttpResponse>> send_classified(HttpRequest request, HttpFailure& failure);

    const Options& options() const { return options_; }

private:
    explicit HttpClient(Options options, std::shared_ptr<detail::HttpEngine> engine);
    Options options_;
    std::shared_ptr<detail::HttpEngine> engine_;
};

// What went wrong on the wire, in words for a person: a transfer's failure is told by these
// phrases (lower case, to follow "Network error contacting X: "), never by libcurl's own text,
// which goes to the log.
inline constexpr std::string_view kConnectionCutText = "the connection was cut before the answer was complete";
inline constexpr std::string_view kTimedOutText = "the server did not answer in time";
std::string connection_fault_text(int curl_code);

// The standard reason phrase of a status ("Too Many Requests"); empty for one without a name.
std::string_view http_reason_phrase(int status);

// Bytes in the named charset as UTF-8: a UTF-8 (or unnamed) text has invalid sequences
// replaced by U+FFFD and a leading byte-order mark dropped; other charsets are converted, and
// an unknown charset is read as UTF-8.
std::string decode_text(std::string_view bytes, std::string_view charset);

}  // namespace velmora
