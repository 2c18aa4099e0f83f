#include "platform/net/http_client.hpp"

#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "platform/async/outside_wakers.hpp"
#include "platform/async/strand.hpp"
#include "platform/log.hpp"
#include "util/text.hpp"

namespace velmora {

namespace detail {

// One exchange, shared by the network thread (which fills it) and the coroutine that reads it.
// Everything below `mutex` is guarded by it; the curl handle and the request bytes belong to
// the network thread once the transfer was handed over.
struct HttpTransfer {
    HttpTransfer(asio::any_io_executor ex, size_t limit) : wake(std::move(ex), 1), buffer_limit(limit) {}

    std::mutex mutex;
    int status = 0;
    int version = 0;
    HttpHeaders headers;
    bool headers_done = false;
    std::deque<std::string> chunks;
    size_t buffered = 0;
    bool paused = false;
    bool finished = false;
    std::string error;  // set with finished when the exchange failed
    std::string effective_url;
    int curl_code = 0;  // of a failed exchange
    long redirects = 0;  // redirects followed before the exchange ended
    Wake wake;
    bool follow_redirects = false;

    const size_t buffer_limit;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* resolve_list = nullptr;
    std::string body;
    char error_buffer[CURL_ERROR_SIZE] = {};
};

// What every request still open, or made later, ends with once its client has stopped.
constexpr std::string_view kShutDownText = "The HTTP client was shut down.";

class HttpEngine : public OutsideWaker, public std::enable_shared_from_this<HttpEngine> {
public:
    enum class Op { add, abort, resume };

    HttpEngine() : multi_(curl_multi_init()) {
        if (multi_) thread_ = std::thread([this] { run(); });
    }

    ~HttpEngine() override {
        stop_waking();
        if (multi_) curl_multi_cleanup(multi_);
    }

    bool ok() const { return multi_ != nullptr; }

    // The runtime the reader of a request runs on stops this engine before its own workers.
    // False when that runtime has stopped its wakers already.
    bool serve_readers_on(const asio::any_io_executor& executor) {
        return outside_wakers(executor).add(shared_from_this());
    }

    // Hands a request to the network thread. A request added after the engine stopped ends at
    // once, on the calling thread.
    void post(Op op, std::shared_ptr<HttpTransfer> t) {
        {
            std::lock_guard lock(mutex_);
            if (!quit_) {
                commands_.push_back({op, std::move(t)});
                curl_multi_wakeup(multi_);
                return;
            }
        }
        if (op == Op::add) release(*t, std::string(kShutDownText));
    }

    // Ends every request still open (its reader is woken with kShutDownText) and joins the
    // network thread: afterwards nothing here touches a reader or its runtime again.
    void stop_waking() override {
        std::lock_guard stopping(stop_mutex_);
        std::vector<Command> queued;
        {
            std::lock_guard lock(mutex_);
            if (quit_) return;
            quit_ = true;
            queued.swap(commands_);
        }
        if (!multi_) return;
        curl_multi_wakeup(multi_);
        if (thread_.joinable()) thread_.join();
        // The network thread is gone: what it held, and what it had yet to take, ends here.
        for (auto& [easy, t] : active_) {
            curl_multi_remove_handle(multi_, easy);
            release(*t, std::string(kShutDownText));
        }
        active_.clear();
        for (auto& c : queued)
            if (c.op == Op::add) release(*c.transfer, std::string(kShutDownText));
    }

private:
    struct Command {
        Op op;
        std::shared_ptr<HttpTransfer> transfer;
    };

    void run() {
        for (;;) {
            std::vector<Command> commands;
            {
                std::lock_guard lock(mutex_);
                if (quit_) return;
                commands.swap(commands_);
            }
            for (auto& c : commands) apply(c);
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                finish(msg->easy_handle, msg->data.result);
            }
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    void apply(Command& c) {
        HttpTransfer& t = *c.transfer;
        switch (c.op) {
            case Op::add:
                if (curl_multi_add_handle(multi_, t.easy) != CURLM_OK) {
                    release(t, "The request could not be started.");
                    return;
                }
                active_.emplace(t.easy, c.transfer);
                return;
            case Op::abort: {
                auto it = active_.find(t.easy);
                if (it == active_.end()) return;
                curl_multi_remove_handle(multi_, t.easy);
                release(t, "The request was cancelled.");
                active_.erase(it);
                return;
            }
            case Op::resume:
                if (active_.count(t.easy)) curl_easy_pause(t.easy, CURLPAUSE_CONT);
                return;
        }
    }

    void finish(CURL* easy, CURLcode code) {
        auto it = active_.find(easy);
        if (it == active_.end()) return;
        auto t = it->second;
        active_.erase(it);
        curl_multi_remove_handle(multi_, easy);
        std::string error;
        long redirects = 0;
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
        {
            std::lock_guard lock(t->mutex);
            t->curl_code = static_cast<int>(code);
            t->redirects = redirects;
        }
        if (code != CURLE_OK) {
            std::string detail = t->error_buffer[0] ? std::string(t->error_buffer) : std::string(curl_easy_strerror(code));
            while (!detail.empty() && (detail.back() == '\n' || detail.back() == '.')) detail.pop_back();
            log_event("http", "transfer failed: {} (curl {})", detail, static_cast<int>(code));
            error = connection_fault_text(code);
        } else {
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            std::lock_guard lock(t->mutex);
            if (!t->headers_done) {
                t->status = static_cast<int>(status);
                t->headers_done = true;
            }
        }
        release(*t, std::move(error));
    }

    // Frees the curl side of a transfer and wakes its reader with the outcome.
    static void release(HttpTransfer& t, std::string error) {
        char* url = nullptr;
        std::string effective;
        if (t.easy && curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) effective = url;
        if (t.easy) curl_easy_cleanup(t.easy);
        t.easy = nullptr;
        if (t.header_list) curl_slist_free_all(t.header_list);
        t.header_list = nullptr;
        if (t.resolve_list) curl_slist_free_all(t.resolve_list);
        t.resolve_list = nullptr;
        {
            std::lock_guard lock(t.mutex);
            if (!t.finished) {
                t.finished = true;
                t.error = std::move(error);
                if (!effective.empty()) t.effective_url = std::move(effective);
            }
        }
        nudge(t.wake);
    }

    CURLM* multi_;
    std::thread thread_;
    std::mutex stop_mutex_;  // held through a stop, so a second caller returns once it is done
    std::mutex mutex_;
    std::vector<Command> commands_;
    bool quit_ = false;
    std::unordered_map<CURL*, std::shared_ptr<HttpTransfer>> active_;  // network thread only
};

}  // namespace detail

std::string connection_fault_text(int curl_code) {
    switch (static_cast<CURLcode>(curl_code)) {
        case CURLE_COULDNT_RESOLVE_HOST: return "the server's name could not be found";
        case CURLE_COULDNT_RESOLVE_PROXY: return "the proxy's name could not be found";
        case CURLE_COULDNT_CONNECT: return "the server could not be reached (the connection was refused)";
        case CURLE_OPERATION_TIMEDOUT: return std::string(kTimedOutText);
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM: return std::string(kConnectionCutText);
        case CURLE_PEER_FAILED_VERIFICATION: return "the server's certificate is not trusted";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE: return "the secure connection could not be set up";
        case CURLE_TOO_MANY_REDIRECTS: return "the server redirected too many times";
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL: return "the server's answer could not be understood";
        case CURLE_WRITE_ERROR:
        case CURLE_ABORTED_BY_CALLBACK: return "the answer could not be taken in";
        default: return "the connection failed";
    }
}

namespace {

using detail::HttpEngine;
using detail::HttpTransfer;
using namespace boost::asio::experimental::awaitable_operators;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// "HTTP/1.1 200 OK" -> (11, 200); "HTTP/2 200" -> (20, 200).
bool parse_status_line(std::string_view line, int& version, int& status) {
    if (line.substr(0, 5) != "HTTP/") return false;
    line.remove_prefix(5);
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return false;
    const std::string_view v = line.substr(0, sp);
    if (v == "1.0") version = 10;
    else if (v == "1.1") version = 11;
    else if (v == "2" || v == "2.0") version = 20;
    else if (v == "3") version = 30;
    else version = 0;
    line.remove_prefix(sp + 1);
    if (line.size() < 3 || !is_ascii_digit(line[0]) || !is_ascii_digit(line[1]) || !is_ascii_digit(line[2]))
        return false;
    status = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<HttpTransfer*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    bool wake = false;
    {
        std::lock_guard lock(t.mutex);
        if (t.headers_done) return n;  // trailers
        int version = 0, status = 0;
        if (parse_status_line(line, version, status)) {
            // A new status line starts a new header block (after 100 Continue, for example).
            t.version = version;
            t.status = status;
            t.headers.clear();
        } else if (trim_ows(line).empty()) {
            const bool followed = t.follow_redirects && find_header(t.headers, "location") &&
                                  (t.status == 301 || t.status == 302 || t.status == 303 || t.status == 307 ||
                                   t.status == 308);
            if (t.status >= 200 && !followed) {
                t.headers_done = true;
                wake = true;
                // After redirects the response is the last address's.
                char* url = nullptr;
                if (t.follow_redirects && t.easy && curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK &&
                    url)
                    t.effective_url = url;
            }
        } else {
            const size_t colon = line.find(':');
            if (colon != std::string_view::npos && colon > 0)
                t.headers.push_back({std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
        }
    }
    if (wake) detail::nudge(t.wake);
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<HttpTransfer*>(user);
    const size_t n = size * count;
    {
        std::lock_guard lock(t.mutex);
        if (t.buffered >= t.buffer_limit && !t.chunks.empty()) {
            // The reader is behind: let curl hold the data until it catches up.
            t.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        t.headers_done = true;
        t.chunks.emplace_back(data, n);
        t.buffered += n;
    }
    detail::nudge(t.wake);
    return n;
}

std::string header_line(const HttpHeader& h) {
    // curl drops a header given as "Name:" and sends "Name;" as an empty one.
    if (h.value.empty()) return h.name + ";";
    return h.name + ": " + h.value;
}

Result<void> setup_easy(HttpTransfer& t, HttpRequest& req, const HttpClient::Options& options) {
    CURL* easy = curl_easy_init();
    if (!easy) return fail("The HTTP request could not be prepared.");
    t.easy = easy;
    t.body = std::move(req.body);
    for (const auto& h : req.headers) t.header_list = curl_slist_append(t.header_list, header_line(h).c_str());
    // No "Expect: 100-continue" round trip before a body.
    t.header_list = curl_slist_append(t.header_list, "Expect:");
    if (!req.default_content_type && !find_header(req.headers, "content-type"))
        t.header_list = curl_slist_append(t.header_list, "Content-Type:");
    for (const auto& entry : req.resolve) t.resolve_list = curl_slist_append(t.resolve_list, entry.c_str());
    if (t.resolve_list) curl_easy_setopt(easy, CURLOPT_RESOLVE, t.resolve_list);

    const auto ms = [](std::chrono::milliseconds d) { return static_cast<long>(d.count()); };
    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_buffer);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_list);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!req.identity_encoding) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    if (req.follow_redirects) {
        t.follow_redirects = true;
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
        const bool stay_https = req.redirects_stay_https && starts_with_ascii_ci(req.url, "https:");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, stay_https ? "https" : "http,https");
    }
#ifdef VELMORA_TEST_HOOK
    if (!options.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
#endif
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 64L * 1024);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // curl keeps copies of the texts. CURLOPT_NOPROXY replaces the environment's list, which
    // no_proxy_list therefore carries over.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy_list().c_str());
    // An empty text keeps curl from taking a proxy out of the environment.
    if (req.proxy) curl_easy_setopt(easy, CURLOPT_PROXY, req.proxy->c_str());
    if (!options.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
    const auto connect = req.connect_timeout.count() > 0 ? req.connect_timeout : options.connect_timeout;
    if (connect.count() > 0) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, ms(connect));
    if (req.total_timeout.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms(req.total_timeout));

    const std::string method = req.method.empty() ? "GET" : req.method;
    if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "POST" || !t.body.empty()) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.body.data());
        if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return {};
}

// Aborts the transfer when the awaiting side goes away before handing it to a response.
struct TransferGuard {
    std::shared_ptr<HttpEngine> engine;
    std::shared_ptr<HttpTransfer> transfer;
    ~TransferGuard() {
        if (engine && transfer) engine->post(HttpEngine::Op::abort, transfer);
    }
};

std::string charset_of(std::string_view content_type) {
    const std::string lower = ascii_lower(content_type);
    size_t pos = 0;
    while ((pos = lower.find("charset", pos)) != std::string::npos) {
        size_t i = pos + 7;
        while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
        if (i < lower.size() && lower[i] == '=') {
            ++i;
            while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
            std::string value;
            if (i < lower.size() && lower[i] == '"') {
                const size_t end = lower.find('"', i + 1);
                value = lower.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
            } else {
                const size_t end = lower.find_first_of(" \t;", i);
                value = lower.substr(i, end == std::string::npos ? std::string::npos : end - i);
            }
            return value;
        }
        pos += 7;
    }
    return {};
}

std::string convert_with_iconv(std::string_view bytes, const std::string& charset, bool& ok) {
    ok = false;
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    ok = true;
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    std::string in(bytes);
    char* src = in.data();
    size_t src_left = in.size();
    char buffer[4096];
    while (src_left > 0) {
        char* dst = buffer;
        size_t dst_left = sizeof buffer;
        const size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
        out.append(buffer, sizeof buffer - dst_left);
        if (r == static_cast<size_t>(-1)) {
            if (errno == E2BIG) continue;
            // An invalid or cut-off sequence: mark it and carry on after its first byte.
            out += "\xEF\xBF\xBD";
            ++src;
            --src_left;
        }
    }
    char* dst = buffer;
    size_t dst_left = sizeof buffer;
    iconv(cd, nullptr, nullptr, &dst, &dst_left);
    out.append(buffer, sizeof buffer - dst_left);
    iconv_close(cd);
    return out;
}

}  // namespace

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
    for (const auto& h : headers)
        if (h.name.size() == name.size() && starts_with_ascii_ci(h.name, name)) return h.value;
    return std::nullopt;
}

std::string no_proxy_list() {
    // curl itself reads the lower-case name first.
    const char* env = std::getenv("no_proxy");
    if (!env || !*env) env = std::getenv("NO_PROXY");
    std::string list = env ? env : "";
    while (!list.empty() && (list.back() == ',' || list.back() == ' ')) list.pop_back();
    // A lone "*" (no proxy for any host) means that only when it stands alone.
    if (list == "*") return list;
    if (!list.empty()) list += ',';
    list += kLoopbackNoProxy;
    return list;
}

Result<void> check_request_headers(const HttpHeaders& headers) {
    for (const auto& h : headers) {
        if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), is_tchar))
            return fail("A request header has a name that HTTP does not allow, so the request was not sent.");
        if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return fail(fmt::format("The request header \"{}\" contains a line break, so the request was not sent.",
                                    h.name));
    }
    return {};
}

HttpRequest HttpRequest::post_json(std::string url, const Json& body, HttpHeaders headers) {
    HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers.push_back({"content-type", "application/json"});
    for (auto& h : headers) r.headers.push_back(std::move(h));
    r.body = dump_json(body);
    return r;
}

// ---- HttpResponse ----

HttpResponse::HttpResponse() = default;
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
    if (this != &other) {
        if (engine_ && transfer_) engine_->post(HttpEngine::Op::abort, transfer_);
        status_ = other.status_;
        version_ = other.version_;
        headers_ = std::move(other.headers_);
        url_ = std::move(other.url_);
        held_ = std::move(other.held_);
        ended_ = other.ended_;
        engine_ = std::move(other.engine_);
        transfer_ = std::move(other.transfer_);
        other.ended_ = true;
    }
    return *this;
}

HttpResponse::~HttpResponse() {
    if (engine_ && transfer_) engine_->post(HttpEngine::Op::abort, transfer_);
}

HttpResponse HttpResponse::from_parts(int status, int version, HttpHeaders headers, std::string url,
                                      std::string body) {
    HttpResponse r;
    r.status_ = status;
    r.version_ = version;
    r.headers_ = std::move(headers);
    r.url_ = std::move(url);
    r.held_ = std::move(body);
    r.ended_ = true;
    return r;
}

std::string HttpResponse::charset() const {
    const auto ct = header("content-type");
    return ct ? charset_of(*ct) : std::string();
}

std::optional<Result<std::optional<std::string>>> HttpResponse::try_next_chunk() {
    using Chunk = Result<std::optional<std::string>>;
    if (!held_.empty()) return Chunk(std::optional<std::string>(std::exchange(held_, {})));
    if (ended_ || !transfer_) return Chunk(std::optional<std::string>());
    HttpTransfer& t = *transfer_;
    std::string piece;
    bool resume = false;
    {
        std::lock_guard lock(t.mutex);
        while (!t.chunks.empty() && t.chunks.front().empty()) t.chunks.pop_front();
        if (!t.chunks.empty()) {
            // One queued piece at a time, as it came: joining them would copy every byte into a
            // fresh string. A paused transfer goes on once the queue is empty.
            piece = std::move(t.chunks.front());
            t.chunks.pop_front();
            t.buffered -= piece.size();
            if (t.chunks.empty()) resume = std::exchange(t.paused, false);
        } else if (t.finished) {
            ended_ = true;
            if (!t.error.empty()) return Chunk(fail(t.error));
            return Chunk(std::optional<std::string>());
        } else {
            return std::nullopt;
        }
    }
    if (resume) engine_->post(HttpEngine::Op::resume, transfer_);
    return Chunk(std::optional<std::string>(std::move(piece)));
}

Task<Result<std::optional<std::string>>> HttpResponse::next_chunk() {
    for (;;) {
        if (auto ready = try_next_chunk()) co_return std::move(*ready);
        co_await detail::wait_wake(transfer_->wake);
    }
}

Task<Result<std::string>> HttpResponse::read_body(size_t max_bytes) {
    std::string all;
    for (;;) {
        auto chunk = co_await next_chunk();
        if (!chunk) co_return fail(std::move(chunk.error()));
        if (!*chunk) co_return all;
        if (all.size() + (*chunk)->size() > max_bytes)
            co_return fail(fmt::format("The reply was larger than {} MB, so it was not read.", max_bytes >> 20));
        if (all.empty()) all = std::move(**chunk);
        else all += **chunk;
    }
}

Task<Result<std::string>> HttpResponse::read_text(size_t max_bytes) {
    auto body = co_await read_body(max_bytes);
    if (!body) co_return fail(std::move(body.error()));
    co_return decode_text(*body, charset());
}

Task<Result<Json>> HttpResponse::read_json(size_t max_bytes) {
    auto text = co_await read_text(max_bytes);
    if (!text) co_return fail(std::move(text.error()));
    auto parsed = parse_json(*text);
    if (!parsed) co_return fail(fmt::format("The reply was not valid JSON ({}).", parsed.error()));
    co_return std::move(*parsed);
}

// ---- HttpClient ----

HttpClient::HttpClient(Options options, std::shared_ptr<detail::HttpEngine> engine)
    : options_(std::move(options)), engine_(std::move(engine)) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(Options options) {
    global_init();
    auto engine = std::make_shared<HttpEngine>();
    if (!engine->ok()) return fail("The HTTP client could not be started.");
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(options), std::move(engine)));
}

Task<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
    HttpFailure failure = HttpFailure::none;
    co_return co_await send_classified(std::move(request), failure);
}

Task<Result<HttpResponse>> HttpClient::send_classified(HttpRequest request, HttpFailure& failure) {
    failure = HttpFailure::setup;
    if (auto ok = check_request_headers(request.headers); !ok) co_return fail(std::move(ok.error()));
    // Bodies have the bound replies have.
    if (request.body.size() > HttpResponse::kDefaultBodyLimit)
        co_return fail(fmt::format("The request body is larger than {} MiB, so it was not sent.",
                                   HttpResponse::kDefaultBodyLimit >> 20));
    auto executor = co_await asio::this_coro::executor;
    if (!engine_->serve_readers_on(executor)) {
        failure = HttpFailure::sending;
        co_return fail(std::string(detail::kShutDownText));
    }
    auto transfer = std::make_shared<HttpTransfer>(std::move(executor), options_.buffer_limit);
    if (auto ok = setup_easy(*transfer, request, options_); !ok) {
        if (transfer->easy) curl_easy_cleanup(transfer->easy);
        if (transfer->header_list) curl_slist_free_all(transfer->header_list);
        if (transfer->resolve_list) curl_slist_free_all(transfer->resolve_list);
        co_return fail(std::move(ok.error()));
    }
    TransferGuard guard{engine_, transfer};
    engine_->post(HttpEngine::Op::add, transfer);
    failure = HttpFailure::sending;
    for (;;) {
        {
            std::lock_guard lock(transfer->mutex);
            // Headers first: a body cut short after them is the reader's error, not the sender's.
            if (transfer->headers_done) break;
            if (transfer->finished && !transfer->error.empty()) {
                if (transfer->curl_code == CURLE_TOO_MANY_REDIRECTS) failure = HttpFailure::redirect_limit;
                // A scheme refused after a redirect is the redirect's fault, not the request's.
                else if (transfer->curl_code == CURLE_UNSUPPORTED_PROTOCOL && transfer->redirects > 0)
                    failure = HttpFailure::redirect_refused;
                else if (transfer->curl_code == CURLE_URL_MALFORMAT || transfer->curl_code == CURLE_UNSUPPORTED_PROTOCOL)
                    failure = HttpFailure::setup;
                co_return fail(transfer->error);
            }
        }
        co_await detail::wait_wake(transfer->wake);
    }
    HttpResponse response;
    {
        std::lock_guard lock(transfer->mutex);
        response.status_ = transfer->status;
        response.version_ = transfer->version;
        response.headers_ = transfer->headers;
        response.url_ = transfer->effective_url.empty() ? request.url : transfer->effective_url;
    }
    response.ended_ = false;
    failure = HttpFailure::none;
    response.engine_ = std::move(guard.engine);
    response.transfer_ = std::move(guard.transfer);
    co_return response;
}

namespace {

Task<Result<HttpResponse>> send_or_stop(HttpClient& client, HttpRequest request, StopSignal& stop) {
    auto r = co_await (client.send(std::move(request)) || stop.wait());
    if (r.index() == 1) co_return fail("The request was stopped.");
    co_return std::move(std::get<0>(r));
}

}  // namespace

Task<Result<HttpResponse>> HttpClient::send(HttpRequest request, StopSignal& stop) {
    if (stop.fired()) co_return fail("The request was stopped.");
    co_return co_await on_strand(send_or_stop(*this, std::move(request), stop));
}

std::string_view http_reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

std::string decode_text(std::string_view bytes, std::string_view charset) {
    const std::string name = ascii_lower(trim_ows(charset));
    if (name.empty() || name == "utf-8" || name == "utf8") {
        if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
        return utf8_lossy(bytes);
    }
    bool ok = false;
    std::string out = convert_with_iconv(bytes, name, ok);
    if (!ok) return utf8_lossy(bytes);
    return out;
}

}  // namespace velmora
