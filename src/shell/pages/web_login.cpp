#include "shell/pages/web_login.hpp"

#include <deque>
#include <exception>
#include <mutex>

#include "platform/async/ui_queue.hpp"
#include "platform/log.hpp"
#include "settings/settings.hpp"
#include "shell/browser/url.hpp"
#include "shell/pages/html_page.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace velmora {

namespace {

constexpr std::string_view kPageStyle =
    "body{margin:0;height:100vh;display:flex;align-items:center;justify-content:center;"
    "font:13px system-ui,sans-serif;background:#faf9f5;color:#6b675e}"
    "@media (prefers-color-scheme:dark){body{background:#1a1915;color:#a8a49a}}";

// The value of the first "path" piece of the query, percent-decoded; empty when there is none.
std::string path_parameter(std::string_view query) {
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view piece = query.substr(start, end - start);
        const size_t eq = piece.find('=');
        if (piece.substr(0, eq) == "path") {
            return eq == std::string_view::npos ? std::string() : utf8_lossy(percent_decode(piece.substr(eq + 1)));
        }
        start = end + 1;
    }
    return {};
}

bool has_control_character(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// A path that a browser (or the console, decoding it once more as its "next" parameter) could
// read as another host: "//host", "/\host", or either hidden behind percent-encoding, or behind
// tabs and line breaks, which URL parsers drop.
bool leads_off_host(std::string_view path) {
    std::string candidate(path);
    for (int round = 0; round < 4; ++round) {
        if (has_control_character(candidate)) return true;
        if (candidate.size() >= 2 && candidate[0] == '/' && (candidate[1] == '/' || candidate[1] == '\\')) return true;
        std::string decoded = percent_decode(candidate);
        if (decoded == candidate) return false;
        candidate = std::move(decoded);
    }
    return true;  // still encoded after several rounds: nothing a real console link needs
}

// The address as a JavaScript string literal that cannot end the script element it stands in.
std::string script_string(std::string_view address) {
    std::string json = dump_json(Json(std::string(address)));
    if (json.empty() || json.front() != '"') json = "\"/\"";
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
    return out;
}

// The same address written the way WebKit reports it, so lookups match what a tab shows.
std::string normal_form(std::string_view url) {
    const auto read = Url::read(url, {.any_scheme = true});
    return read ? read->text_without_default_port() : std::string(url);
}

struct OneTimeLogins {
    static constexpr size_t kKept = 64;
    std::mutex mutex;
    std::deque<std::string> urls;
};

OneTimeLogins& one_time_logins() {
    static OneTimeLogins logins;
    return logins;
}

Task<void> answer_go_request(UiQueue& ui, std::string query, std::shared_ptr<CloudSession> cloud,
                             std::shared_ptr<SchemeResponder> responder) {
    SchemeResponse response = go_redirect_page(std::string(cloud_base_or_builtin(nullptr)) + std::string(kConsoleRootPath));
    try {
        response = co_await go_redirect_response(std::move(query), std::move(cloud));
    } catch (const std::exception& e) {
        log_event("go", "web login page failed: {}", e.what());
    }
    // The responder talks to WebKit: answer and drop it on the UI thread only.
    ui.post([responder = std::move(responder), response = std::move(response)]() mutable {
        responder->respond(std::move(response));
    });
}

}  // namespace

std::string cloud_base_or_builtin(CloudSession* cloud) {
    // The base comes from the settings or from what the cloud stored, and the pages built on it
    // are opened in tabs and handed to location.replace: only a web address is taken.
    if (cloud)
        if (std::string base = cloud->cloud_base_url(); is_web_url(base)) return base;
    return std::string(kBuiltinCloudBaseUrl);
}

std::string StoredCloudSession::cloud_base_url() { return velmora::cloud_base_url(store_); }

Task<Result<std::string>> StoredCloudSession::cloud_web_login_url(std::string, std::string) {
    co_return fail("This computer is not linked to an AI Velmora account yet.");
}

std::string go_target_path(std::string_view query) {
    std::string path = path_parameter(query);
    if (path.empty() || path.front() != '/' || leads_off_host(path)) return std::string(kConsoleRootPath);
    return path;
}

SchemeResponse go_redirect_page(std::string_view address) {
    const std::string nonce = csp_nonce();
    const std::string attr = html_escape(address);
    std::string page;
    page.reserve(1024 + 2 * address.size());
    page += "<!doctype html><html><head><meta charset=\"utf-8\">";
    page += "<meta http-equiv=\"refresh\" content=\"0;url=" + attr + "\">";
    page += "<title>Opening your workspace\u2026</title>";
    page += "<style>" + std::string(kPageStyle) + "</style></head><body>";
    page += "<p>Opening <a href=\"" + attr + "\" style=\"color:inherit\">your workspace</a>\u2026</p>";
    page += "<script nonce=\"" + html_escape(nonce) + "\">location.replace(" + script_string(address) + ")</script>";
    page += "</body></html>";
    return html_response(std::move(page), "default-src 'none'; script-src 'nonce-" + nonce +
                                              "'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; "
                                              "form-action 'none'; frame-ancestors 'none'");
}

Task<SchemeResponse> go_redirect_response(std::string query, std::shared_ptr<CloudSession> cloud) {
    const std::string path = go_target_path(query);
    const std::string base = cloud_base_or_builtin(cloud.get());
    std::string address = base + path;
    if (cloud) {
        auto login = co_await cloud->cloud_web_login_url(base, path);
        // Only a web address: the page hands it to location.replace, which would run a script
        // address in the page.
        if (login && (login->starts_with("https://") || login->starts_with("http://"))) {
            address = std::move(*login);
            remember_one_time_login_url(address);
        }
        // Without a web login the console asks the user to sign in; that is all that is lost.
    }
    co_return go_redirect_page(address);
}

void serve_go_redirect(Runtime& runtime, UiQueue& ui, std::string query, std::shared_ptr<CloudSession> cloud,
                       SchemeResponder responder) {
    auto held = std::make_shared<SchemeResponder>(std::move(responder));
    runtime.spawn(answer_go_request(ui, std::move(query), std::move(cloud), std::move(held)));
}

bool is_one_time_login_url(std::string_view url) {
    const std::string wanted = normal_form(url);
    auto& logins = one_time_logins();
    std::lock_guard lock(logins.mutex);
    for (const auto& u : logins.urls)
        if (u == wanted) return true;
    return false;
}

void remember_one_time_login_url(std::string_view url) {
    std::string normal = normal_form(url);
    auto& logins = one_time_logins();
    std::lock_guard lock(logins.mutex);
    logins.urls.push_back(std::move(normal));
    while (logins.urls.size() > OneTimeLogins::kKept) logins.urls.pop_front();
}

}  // namespace velmora
