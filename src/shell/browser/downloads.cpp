#include "shell/browser/downloads.hpp"

#include <system_error>

#include "platform/desktop/opener.hpp"
#include "platform/log.hpp"
#include "shell/browser/browser_events.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

// The path of a hierarchical address ("scheme://host/path" or "scheme:/path"); nullopt for an
// address with an opaque path (data:, blob:, mailto:) or no scheme.
std::optional<std::string_view> url_path(std::string_view url) {
    if (url.empty() || !is_ascii_alpha(url[0])) return std::nullopt;
    size_t i = 1;
    while (i < url.size() && (is_ascii_alnum(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.')) ++i;
    if (i >= url.size() || url[i] != ':') return std::nullopt;
    std::string_view rest = url.substr(i + 1);
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const size_t slash = rest.find('/');
        return slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    if (rest.starts_with("/")) return rest;
    return std::nullopt;
}

// Splits like file names usually split: the extension follows the last dot, unless that dot
// starts the name.
void split_name(const std::string& name, std::string& stem, std::string& ext) {
    const size_t dot = name.rfind('.');
    if (name == ".." || dot == std::string::npos || dot == 0) {
        stem = name;
        ext.clear();
        return;
    }
    stem = name.substr(0, dot);
    ext = name.substr(dot);
}

std::string file_name_text(const std::string& path) {
    if (path.empty()) return "";
    const std::string name = std::filesystem::path(path).filename().string();
    return is_valid_utf8(name) ? name : "";
}

}  // namespace

std::string download_name_for(std::string_view url) {
    const auto path = url_path(url);
    if (!path) return "download";
    const size_t slash = path->rfind('/');
    const std::string_view last = slash == std::string_view::npos ? *path : path->substr(slash + 1);
    return last.empty() ? "download" : std::string(last);
}

std::string free_download_name(const std::string& name, const std::function<bool(const std::string&)>& taken) {
    std::string stem, ext;
    split_name(name, stem, ext);
    std::string candidate = name;
    for (uint64_t n = 1; taken(candidate); ++n) candidate = stem + " (" + std::to_string(n) + ")" + ext;
    return candidate;
}

Downloads::Downloads(BrowserEvents& events, std::filesystem::path folder) : events_(events), folder_(std::move(folder)) {}

void Downloads::on_started(uint64_t engine_id, const std::string& url) {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    Active a;
    const std::string id = "d" + std::to_string(next_id_.fetch_add(1));
    {
        std::lock_guard lock(mutex_);
        a.filename = free_download_name(download_name_for(url), [&](const std::string& candidate) {
            const auto p = (folder_ / candidate).string();
            std::error_code e;
            return reserved_.count(p) != 0 || std::filesystem::symlink_status(folder_ / candidate, e).type() !=
                                                   std::filesystem::file_type::not_found;
        });
        a.path = (folder_ / a.filename).string();
        reserved_.insert(a.path);
        active_[engine_id] = a;
    }
    events_.emit_download_event(
        Json{{"id", id}, {"state", "started"}, {"filename", utf8_lossy(a.filename)}, {"path", utf8_lossy(a.path)}});
}

std::string Downloads::destination(uint64_t engine_id) const {
    std::lock_guard lock(mutex_);
    auto it = active_.find(engine_id);
    return it == active_.end() ? std::string() : it->second.path;
}

void Downloads::on_finished(uint64_t engine_id, const std::string& path) { end(engine_id, true, path); }

void Downloads::on_failed(uint64_t engine_id, const std::string& error) {
    log_event("downloads", "download failed: {}", error);
    end(engine_id, false, {});
}

void Downloads::end(uint64_t engine_id, bool ok, const std::string& final_path) {
    std::string path;
    {
        std::lock_guard lock(mutex_);
        auto it = active_.find(engine_id);
        if (it == active_.end()) return;  // one end report per download
        // The page matches the end to its start by path, so report the path it was given.
        path = final_path.empty() ? it->second.path : final_path;
        reserved_.erase(it->second.path);
        active_.erase(it);
        if (ok) completed_.insert(path);
    }
    events_.emit_download_event(
        Json{{"state", ok ? "completed" : "failed"}, {"filename", file_name_text(path)}, {"path", utf8_lossy(path)}});
}

bool Downloads::is_own_download(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return completed_.count(path) != 0;
}

Result<Json> download_open(const Downloads& downloads, Opener& opener, const std::string& path, bool reveal) {
    if (!downloads.is_own_download(path))
        return fail("Only files downloaded in this session can be opened from the download list.");
    if (!reveal) {
        if (auto r = opener.open_path(path); !r) log_event("downloads", "could not open {}: {}", path, r.error());
        return Json();
    }
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(path, ec);
    if (ec) return Json();  // gone since it was downloaded: nothing to show
    if (auto r = opener.show_in_folder(resolved); !r) log_event("downloads", "could not show {}: {}", path, r.error());
    return Json();
}

Result<Json> open_external(Opener& opener, const std::string& url) {
    if (!(url.starts_with("http://") || url.starts_with("https://") || url.starts_with("mailto:")))
        return fail("only http(s) and mailto: links can be opened externally");
    if (auto r = opener.open_uri(url); !r) return fail(r.error());
    return Json();
}

}  // namespace velmora
