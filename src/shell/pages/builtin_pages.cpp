#include "shell/pages/builtin_pages.hpp"

#include <glib.h>

#include <array>
#include <cstdint>
#include <optional>

#include "shell/browser/history.hpp"
#include "shell/browser/tabs.hpp"
#include "shell/browser/url.hpp"
#include "shell/pages/html_page.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace velmora {

namespace {

// The error and crash pages: dark unless the settings ask for light.
constexpr std::string_view kPageStyle = R"css(
:root{--bg:#141715;--bg2:#1d211e;--bg3:#272c28;--fg:#f3f0e8;--dim:#b5b9b1;--border:#343a35;--accent:#ff7849;--soft:rgba(255,120,73,.15);color-scheme:dark}
html[data-theme="light"]{--bg:#f2f0e9;--bg2:#fffdf8;--bg3:#e9e6dc;--fg:#1e211e;--dim:#60665e;--border:#d8d6ce;--accent:#e96536;--soft:rgba(233,101,54,.12);color-scheme:light}
*{box-sizing:border-box}
html,body{height:100%}
body{margin:0;font-family:"Aptos","Avenir Next","Segoe UI Variable",sans-serif;font-size:15px;color:var(--fg);background:radial-gradient(ellipse 80% 50% at 50% 0%,var(--soft),transparent 70%),var(--bg);display:flex;align-items:center;justify-content:center;padding:24px;-webkit-font-smoothing:antialiased}
.center{width:100%;max-width:540px;padding:42px;background:var(--bg2);border:1px solid var(--border);border-radius:22px;box-shadow:0 24px 64px rgba(0,0,0,.28),0 2px 8px rgba(0,0,0,.12);text-align:center}
.big{font-size:56px;line-height:1;margin-bottom:18px}
h1{font-family:"Bahnschrift","Aptos Display",sans-serif;font-size:24px;font-weight:600;margin:0 0 10px;letter-spacing:-.3px}
.host{color:var(--accent);font-size:14px;margin:0 0 14px;word-break:break-word;overflow-wrap:anywhere}
.host:empty{display:none}
.detail{color:var(--dim);line-height:1.5;margin:0 0 12px}
.detail:empty{display:none}
.codeline{font:12px ui-monospace,"SFMono-Regular","DejaVu Sans Mono",monospace;color:var(--dim);opacity:.8;margin:0 0 24px;word-break:break-word}
.actions{display:flex;justify-content:center;flex-wrap:wrap;gap:10px}
.btn{display:inline-block;padding:10px 18px;border-radius:12px;background:var(--bg2);border:1px solid var(--border);color:var(--fg);text-decoration:none;font-size:14px;font-weight:550;transition:background .15s ease,border-color .15s ease}
.btn:hover{background:var(--bg3)}
.btn:focus-visible{outline:2px solid var(--accent);outline-offset:2px}
.btn.primary{background:var(--accent);border-color:var(--accent);color:#fff}
.btn.primary:hover{filter:brightness(1.06);background:var(--accent)}
@media (max-width:520px){.center{padding:28px 22px;border-radius:18px}.big{font-size:44px}h1{font-size:21px}}
)css";

// The new-tab page: dark unless the settings ask for light, as the program's own windows are.
constexpr std::string_view kNewTabStyle = R"css(
:root{--bg:#141715;--panel:#1d211e;--panel-2:#272c28;--text:#f3f0e8;--dim:#b5b9b1;--faint:#8e948c;--border:rgba(235,240,233,.1);--border-strong:rgba(235,240,233,.19);--accent:#ff7849;--accent-hover:#ff936d;--accent-soft:rgba(255,120,73,.15);--serif:'Bahnschrift','Aptos Display','Trebuchet MS',sans-serif;--sans:'Aptos','Avenir Next','Segoe UI Variable',sans-serif;color-scheme:dark}
html[data-theme="light"]{--bg:#f2f0e9;--panel:#fffdf8;--panel-2:#e9e6dc;--text:#1e211e;--dim:#60665e;--faint:#7a8078;--border:rgba(36,43,37,.11);--border-strong:rgba(36,43,37,.2);--accent:#e96536;--accent-hover:#c94e25;--accent-soft:rgba(233,101,54,.12);color-scheme:light}
*{box-sizing:border-box}
html,body{margin:0;min-height:100%}
body{font-family:var(--sans);color:var(--text);background:var(--bg);display:flex;flex-direction:column;align-items:center;padding:12vh 24px 48px;-webkit-font-smoothing:antialiased}
.wrap{width:100%;max-width:720px}
.brand{font-family:var(--serif);font-size:48px;font-weight:650;letter-spacing:-1.8px;text-align:center;margin-bottom:28px}
.brand span{color:var(--accent)}
.search{position:relative;margin:0}
.search .sico{position:absolute;left:18px;top:50%;transform:translateY(-50%);width:20px;height:20px;color:var(--faint);pointer-events:none}
.search .sico svg{width:20px;height:20px;display:block}
.search input{width:100%;height:56px;border-radius:16px;border:1px solid var(--border-strong);background:var(--panel);color:var(--text);font:16px var(--sans);padding:0 20px 0 50px;outline:none;box-shadow:0 1px 2px rgba(0,0,0,.04);transition:border-color .15s ease,box-shadow .15s ease}
.search input::placeholder{color:var(--faint)}
.search input:focus{border-color:var(--accent);box-shadow:0 0 0 4px var(--accent-soft)}
.hint{font-size:13px;color:var(--dim);text-align:center;margin:14px 0 36px}
.hint b{color:var(--text);font-weight:600}
.sec{margin-top:28px}
.sech{font-size:11px;text-transform:uppercase;letter-spacing:1.2px;color:var(--faint);font-weight:650;margin:0 0 12px 2px}
.grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(100px,1fr));gap:10px}
.tile{display:flex;flex-direction:column;align-items:center;gap:8px;padding:14px 8px 12px;border-radius:16px;background:var(--panel);border:1px solid var(--border);color:var(--text);text-decoration:none;min-width:0;transition:border-color .15s ease,transform .15s ease,background .15s ease}
.tile:hover{border-color:var(--border-strong);background:var(--panel-2);transform:translateY(-1px)}
.tile:focus-visible{outline:2px solid var(--accent);outline-offset:2px}
.ico{width:44px;height:44px;border-radius:12px;display:flex;align-items:center;justify-content:center;background:linear-gradient(135deg,var(--accent),#f28b4d);color:#fff;font:600 18px var(--sans)}
.ico.ws{background:var(--accent-soft);color:var(--accent)}
.ico.ws svg{width:22px;height:22px}
.tname{font-size:12px;max-width:100%;overflow:hidden;text-overflow:ellipsis;white-space:nowrap;color:var(--dim)}
.tile:hover .tname{color:var(--text)}
.empty{font-size:13px;color:var(--faint);padding:18px;text-align:center;border:1px dashed var(--border-strong);border-radius:16px}
@media (max-width:560px){body{padding-top:8vh}.brand{font-size:38px}}
)css";

constexpr std::string_view kSvgOpen =
    "<svg viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"1.8\" stroke-linecap=\"round\" "
    "stroke-linejoin=\"round\" aria-hidden=\"true\">";

struct WorkspaceTile {
    std::string_view path;
    std::string_view name;
    std::string_view shapes;
};

constexpr WorkspaceTile kWorkspaceTiles[] = {
    {"/app", "Chat & Tasks", "<path d=\"M21 12a8 8 0 0 1-8 8H5l-2 2V12a8 8 0 0 1 8-8h2a8 8 0 0 1 8 8z\"/>"},
    {"/app/connect", "Calls & Remote PC",
     "<path d=\"M22 16.92v3a2 2 0 0 1-2.18 2 19.79 19.79 0 0 1-8.63-3.07 19.5 19.5 0 0 1-6-6 19.79 19.79 0 0 1-3.07-8.67"
     "A2 2 0 0 1 4.11 2h3a2 2 0 0 1 2 1.72 12.84 12.84 0 0 0 .7 2.81 2 2 0 0 1-.45 2.11L8.09 9.91a16 16 0 0 0 6 6"
     "l1.27-1.27a2 2 0 0 1 2.11-.45 12.84 12.84 0 0 0 2.81.7A2 2 0 0 1 22 16.92z\"/>"},
    {"/app/meetings", "Meetings", "<rect x=\"3\" y=\"5\" width=\"18\" height=\"16\" rx=\"2.4\"/><path d=\"M3 10h18M8 3v4M16 3v4\"/>"},
    {"/app/devices", "Devices", "<rect x=\"2\" y=\"4\" width=\"20\" height=\"13\" rx=\"2\"/><path d=\"M8 21h8M12 17v4\"/>"},
    {"/app/usage", "Usage", "<path d=\"M3 3v18h18\"/><path d=\"M7 15l4-5 3 3 5-7\"/>"},
    {"/app/billing", "Plan & billing", "<rect x=\"2\" y=\"5\" width=\"20\" height=\"14\" rx=\"2\"/><path d=\"M2 10h20\"/>"},
};

constexpr std::string_view kNewTabScript = R"js(
(function () {
  'use strict';
  var form = document.getElementById('sform');
  var input = document.getElementById('q');
  form.addEventListener('submit', function (event) {
    event.preventDefault();
    var value = input.value.trim();
    if (!value) return;
    var hasScheme = /^[a-z]+:\/\//i.test(value);
    var dot = value.indexOf('.');
    var looksLikeAddress = !/\s/.test(value) && dot > 0 && value.length - dot - 1 >= 2;
    var target;
    if (hasScheme) target = value;
    else if (looksLikeAddress) target = 'https://' + value;
    else target = SEARCH_PREFIX + encodeURIComponent(value);
    location.href = target;
  });
})();
)js";

constexpr std::string_view kErrorPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The first character of a text, upper-cased (which may give more than one character).
std::string upper_initial(std::string_view text) {
    if (text.empty()) return "?";
    const std::string valid = utf8_lossy(text);
    const char* start = valid.c_str();
    const char* next = g_utf8_next_char(start);
    gchar* upper = g_utf8_strup(start, next - start);
    std::string out = upper ? upper : "?";
    g_free(upper);
    return out;
}

std::string workspace_tile(const WorkspaceTile& t) {
    std::string out = "<a class=\"tile\" href=\"/go?path=";
    out += percent_encode_all(t.path);
    out += "\" title=\"" + html_escape(t.name) + "\"><span class=\"ico ws\">";
    out += kSvgOpen;
    out += t.shapes;
    out += "</svg></span><span class=\"tname\">" + html_escape(t.name) + "</span></a>";
    return out;
}

std::string section(std::string_view heading, const std::vector<std::string>& tiles) {
    std::string out = "<div class=\"sec\"><div class=\"sech\">" + html_escape(heading) + "</div><div class=\"grid\">";
    for (const auto& t : tiles) out += t;
    out += "</div></div>";
    return out;
}

std::vector<Json> list_of(const Json& value) {
    std::vector<Json> out;
    if (value.is_array())
        for (const auto& v : value) out.push_back(v);
    return out;
}

std::optional<std::string> stored_theme(const Json& settings) {
    if (const Json* theme = json_member(settings, "theme"); theme && theme->is_string()) return theme->get<std::string>();
    return std::nullopt;
}

// An optional sign and digits only; anything else is no code.
std::optional<long long> parse_code(std::string_view code) {
    std::string_view digits = code;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    for (char c : digits)
        if (!is_ascii_digit(c)) return std::nullopt;
    const long long value = std::stoll(std::string(digits));
    return code[0] == '-' ? -value : value;
}

struct ErrorText {
    std::string_view title;
    std::string_view detail;
};

ErrorText error_text_for(std::optional<long long> code, bool has_description) {
    if (code) {
        switch (*code) {
            case -105: case -137: return {"This site can't be found", "We couldn't resolve the server's address. Check the URL for typos."};
            case -7: case -101: case -118: return {"The connection timed out", "The site took too long to respond."};
            case -102: case -104: case -109: return {"This site can't be reached", "The server refused or could not accept the connection."};
            case -106: return {"You appear to be offline", "Check your network connection and try again."};
            case -312: return {"This site can't be reached", "Web pages may not use this port: it belongs to another kind of service."};
            case -2: case -3: return {"This page was not loaded", "The request was cancelled or could not complete."};
            default: break;
        }
        if (*code <= -200 && *code >= -299)
            return {"Your connection is not private", "There's a problem with this site's security certificate."};
    }
    return {"This page didn't load", has_description ? "" : "Something went wrong while loading this page."};
}

std::string page_frame(const Json& settings, std::string_view title, const std::string& card) {
    std::string out = "<!doctype html><html data-theme=\"" + page_theme(settings) + "\"><head><meta charset=\"utf-8\"><title>";
    out += html_escape(title);
    out += "</title><style>";
    out += kPageStyle;
    out += "</style></head><body><div class=\"center\">" + card + "</div></body></html>";
    return out;
}

}  // namespace

std::string page_theme(const Json& settings) { return stored_theme(settings) == "light" ? "light" : "dark"; }

std::string display_host(std::string_view url) {
    if (!has_scheme(url)) return std::string(url);
    const auto read = Url::read(url, {.any_scheme = true, .spaces = true});
    if (!read) return "";
    const std::string host = ascii_lower(read->host());
    std::string_view h = host;
    while (h.starts_with("www.")) h.remove_prefix(4);
    return std::string(h);
}

std::string query_param(std::string_view query, std::string_view name) {
    size_t start = 0;
    while (start <= query.size()) {
        const size_t amp = query.find('&', start);
        const std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        const size_t eq = piece.find('=');
        if (piece.substr(0, eq) == name) return eq == std::string_view::npos ? std::string() : utf8_lossy(percent_decode(piece.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return "";
}

std::vector<std::string> render_tiles(const std::vector<Json>& entries, size_t max) {
    std::vector<std::string> out;
    for (const Json& entry : entries) {
        if (out.size() >= max) break;
        const std::string url = json_string_member(entry, "url").value_or("");
        const std::string label = json_string_member(entry, "title").value_or(url);
        const std::string host = display_host(url);
        const std::string name = label.empty() ? host : label;
        std::string tile = "<a class=\"tile\" href=\"" + html_escape(url) + "\" title=\"" + html_escape(label) + "\">";
        tile += "<span class=\"ico\">" + html_escape(upper_initial(host)) + "</span>";
        tile += "<span class=\"tname\">" + html_escape(name) + "</span></a>";
        out.push_back(std::move(tile));
    }
    return out;
}

SchemeResponse render_newtab_page(const Json& history, const Json& bookmarks, const Json& settings) {
    const std::string nonce = csp_nonce();

    std::vector<Json> visited = list_of(history);
    std::stable_sort(visited.begin(), visited.end(), compare_history_entries);
    const auto history_tiles = render_tiles(visited, 12);
    const auto bookmark_tiles = render_tiles(list_of(bookmarks), 12);
    std::vector<std::string> workspace;
    for (const auto& t : kWorkspaceTiles) workspace.push_back(workspace_tile(t));

    std::string script(kNewTabScript);
    const std::string prefix_marker = "SEARCH_PREFIX";
    script.replace(script.find(prefix_marker), prefix_marker.size(), dump_json(Json(std::string(kWebSearchPrefix))));

    std::string page = "<!doctype html><html data-theme=\"" + page_theme(settings) + "\"><head><meta charset=\"utf-8\">";
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>New Tab</title><style>";
    page += kNewTabStyle;
    page += "</style></head><body><div class=\"wrap\"><div class=\"brand\">AI Velmora<span>OS</span></div>";
    page += "<form id=\"sform\" class=\"search\" autocomplete=\"off\"><span class=\"sico\" aria-hidden=\"true\">";
    page += kSvgOpen;
    page += "<circle cx=\"11\" cy=\"11\" r=\"7\"/><path d=\"m21 21-4.3-4.3\"/></svg></span>";
    page += "<input id=\"q\" name=\"q\" autofocus placeholder=\"Search the web or enter an address\" "
            "aria-label=\"Search the web or enter an address\"></form>";
    page += "<p class=\"hint\"><b>Ask the AI in the sidebar</b> to browse for you.</p>";
    page += section("Your workspace", workspace);
    if (!bookmark_tiles.empty()) page += section("Bookmarks", bookmark_tiles);
    if (!history_tiles.empty()) page += section("Frequently visited", history_tiles);
    page += "</div><script nonce=\"" + nonce + "\">" + script + "</script></body></html>";

    const std::string policy = "default-src 'none'; script-src 'nonce-" + nonce +
                               "'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'; "
                               "frame-ancestors 'none'";
    return html_response(std::move(page), policy);
}

namespace {

// Anyone can open these pages with a "url" of their choice; one that no tab may open gets no
// button leading there.
bool may_retry(const std::string& url) { return !url.empty() && !refused_tab_address(url); }

}  // namespace

SchemeResponse render_error_page(std::string_view query, const Json& settings) {
    // A page that opened this address itself names no address: it could make the page claim any.
    const std::string url = carries_failure_page_key(query) ? query_param(query, "url") : std::string();
    const std::string code = query_param(query, "code");
    const std::string desc = query_param(query, "desc");
    const ErrorText text = error_text_for(parse_code(code), !desc.empty());
    std::string host = display_host(url);
    if (host.empty()) host = url;
    std::string codeline = desc;
    if (!code.empty()) codeline += " (" + code + ")";

    std::string card = "<div class=\"big\">\xF0\x9F\x98\x95</div><h1>" + html_escape(text.title) + "</h1>";
    card += "<p class=\"host\">" + html_escape(host) + "</p>";
    card += "<p class=\"detail\">" + html_escape(text.detail) + "</p>";
    card += "<p class=\"codeline\">" + html_escape(codeline) + "</p><div class=\"actions\">";
    if (may_retry(url)) card += "<a class=\"btn primary\" href=\"" + html_escape(url) + "\">Try again</a>";
    card += "<a class=\"btn\" href=\"/newtab\">Start page</a></div>";
    return html_response(page_frame(settings, "Can't load page", card), std::string(kErrorPolicy));
}

SchemeResponse render_crash_page(std::string_view query, const Json& settings) {
    const std::string url = carries_failure_page_key(query) ? query_param(query, "url") : std::string();
    std::string card = "<div class=\"big\">\xF0\x9F\x92\xA5</div><h1>This tab has stopped responding</h1>";
    card += "<p class=\"detail\">The page crashed unexpectedly. You can reload it to try again.</p><div class=\"actions\">";
    if (may_retry(url)) card += "<a class=\"btn primary\" href=\"" + html_escape(url) + "\">Reload</a>";
    card += "<a class=\"btn\" href=\"/newtab\">Start page</a></div>";
    return html_response(page_frame(settings, "Tab crashed", card), std::string(kErrorPolicy));
}

std::string error_page_url(std::string_view failed_url, std::string_view code, std::string_view description) {
    std::string out = "ql://localhost/error?url=" + percent_encode_all(failed_url);
    if (!code.empty()) out += "&code=" + percent_encode_all(code);
    if (!description.empty()) out += "&desc=" + percent_encode_all(description);
    return out + "&key=" + failure_page_key();
}

std::string crash_page_url(std::string_view url) {
    return "ql://localhost/crash?url=" + percent_encode_all(url) + "&key=" + failure_page_key();
}

}  // namespace velmora
