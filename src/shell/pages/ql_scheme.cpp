#include "shell/pages/ql_scheme.hpp"

#include <fstream>
#include <sstream>

#include "config/app_context.hpp"
#include "shell/browser/history.hpp"
#include "shell/pages/builtin_pages.hpp"
#include "shell/pages/web_login.hpp"
#include "shell/store/store.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

SchemeResponse forbidden() {
    SchemeResponse r;
    r.status = 403;
    r.body = "Forbidden";
    return r;
}

// The canonical path lies in the root: equal to it, or below it component by component.
bool within(const std::filesystem::path& root, const std::filesystem::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// Names the path as the page asked for it: the folder the program is installed in is none of
// a page's business.
SchemeResponse not_found(std::string_view request_path) {
    return plain_response("Not found: " + std::string(request_path));
}

}  // namespace

std::string_view content_type_for(std::string_view file_name) {
    const size_t dot = file_name.rfind('.');
    const std::string ext = dot == std::string_view::npos ? std::string() : ascii_lower(file_name.substr(dot + 1));
    struct Entry { std::string_view ext, type; };
    static constexpr Entry table[] = {
        {"html", "text/html"}, {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"css", "text/css"},
        {"json", "application/json"}, {"map", "application/json"}, {"svg", "image/svg+xml"}, {"png", "image/png"},
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"}, {"webp", "image/webp"},
        {"ico", "image/x-icon"}, {"woff", "font/woff"}, {"woff2", "font/woff2"},
    };
    for (const auto& e : table)
        if (e.ext == ext) return e.type;
    return "application/octet-stream";
}

SchemeResponse plain_response(std::string text) {
    SchemeResponse r;
    r.status = 404;
    r.headers = {{"x-content-type-options", "nosniff"}};
    r.body = std::move(text);
    return r;
}

SchemeResponse serve_ui_file(const std::filesystem::path& ui_root, std::string_view request_path) {
    std::string_view rel = request_path;
    if (rel.starts_with("/app/")) rel.remove_prefix(5);
    else if (rel.starts_with("/app")) rel.remove_prefix(4);
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    std::string decoded = utf8_lossy(percent_decode(rel));
    // A NUL would cut the name short at the system call; no UI file has one.
    if (decoded.find('\0') != std::string::npos) return forbidden();
    // Backslashes are plain name characters here, but pages and links written for other systems
    // mean them as separators; read them so, so "..\" cannot slip past the root check below.
    for (char& c : decoded)
        if (c == '\\') c = '/';
    const std::filesystem::path joined = ui_root / decoded;

    std::error_code ec;
    std::filesystem::path root = std::filesystem::canonical(ui_root, ec);
    if (ec) root = ui_root;
    const std::filesystem::path file = std::filesystem::canonical(joined, ec);
    if (ec) {
        // Outside the root the answer is the same whether or not the place exists, so it never
        // tells a page what is elsewhere on the disk.
        const auto normal = joined.lexically_normal();
        if (!within(root, normal) && !within(ui_root.lexically_normal(), normal)) return forbidden();
        return not_found(request_path);
    }
    if (!within(root, file)) return forbidden();

    std::ifstream in(file, std::ios::binary);
    std::ostringstream data;
    if (in) data << in.rdbuf();
    if (!in || in.bad() || std::filesystem::is_directory(file, ec)) {
        return not_found(request_path);
    }
    SchemeResponse r;
    const std::string name = file.filename().string();
    r.headers = {{"content-type", std::string(content_type_for(name))},
                 {"access-control-allow-origin", "*"},
                 {"cache-control", "no-store"},
                 {"x-content-type-options", "nosniff"}};
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && ascii_lower(name.substr(dot + 1)) == "html")
        r.headers.emplace_back("content-security-policy", std::string(kPageContentSecurityPolicy));
    r.body = data.str();
    return r;
}

std::optional<SchemeResponse> serve_builtin_page(std::string_view path, std::string_view query, const Store& store) {
    if (path == "/newtab" || path == "/newtab/")
        return render_newtab_page(store.store_get(kHistoryKey), store.store_get(kBookmarksKey), store.store_get("settings"));
    if (path == "/error" || path == "/error/") return render_error_page(query, store.store_get("settings"));
    if (path == "/crash" || path == "/crash/") return render_crash_page(query, store.store_get("settings"));
    return std::nullopt;
}

void serve_ql_request(Runtime& runtime, UiQueue& ui, const std::filesystem::path& ui_root, const Store* store,
                      std::shared_ptr<CloudSession> cloud, const SchemeRequest& request, SchemeResponder responder) {
    if (request.path == "/go") {
        if (!cloud && store) cloud = std::make_shared<StoredCloudSession>(*store);
        return serve_go_redirect(runtime, ui, request.query, std::move(cloud), std::move(responder));
    }
    if (store)
        if (auto page = serve_builtin_page(request.path, request.query, *store)) return responder.respond(std::move(*page));
    responder.respond(serve_ui_file(ui_root, request.path));
}

}  // namespace velmora
