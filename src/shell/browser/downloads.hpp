#pragma once
// Downloads of the tab web views and what is handed to the desktop.
//
// A download is saved into the user's download folder under the last segment of its address,
// never over an existing file: "a.tar.gz", then "a.tar (1).gz", "a.tar (2).gz", ... A name is
// reserved from the moment the download starts, so two downloads running at once never pick the
// same one. The shell page hears "download-event" once when a download starts and once when it
// ends. Only files this program downloaded in this run can be opened through `download_open`:
// the path comes from a page, and a page must never be able to launch an arbitrary file.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

class BrowserEvents;
class Opener;

// The last segment of the address's path as written, or "download".
std::string download_name_for(std::string_view url);
// The name itself, or the first numbered form of it that `taken` does not refuse.
std::string free_download_name(const std::string& name, const std::function<bool(const std::string&)>& taken);

class Downloads {
public:
    Downloads(BrowserEvents& events, std::filesystem::path folder);

    // The engine's reports, by the engine's own id of the download.
    void on_started(uint64_t engine_id, const std::string& url);
    // Where the engine is to save it; empty (which cancels) for a download it never announced.
    std::string destination(uint64_t engine_id) const;
    void on_finished(uint64_t engine_id, const std::string& path);
    void on_failed(uint64_t engine_id, const std::string& error);

    // Whether a completed download of this run was saved at exactly this path.
    bool is_own_download(const std::string& path) const;
    const std::filesystem::path& folder() const { return folder_; }

private:
    struct Active {
        std::string filename;
        std::string path;
    };
    void end(uint64_t engine_id, bool ok, const std::string& final_path);

    BrowserEvents& events_;
    const std::filesystem::path folder_;
    std::atomic<uint64_t> next_id_{1};
    mutable std::mutex mutex_;
    std::map<uint64_t, Active> active_;
    std::set<std::string> reserved_;
    std::set<std::string> completed_;
};

// Opens a completed download with its default program, or shows it in the file manager.
// Refuses any path that is not one of this run's downloads; other failures are not reported.
Result<Json> download_open(const Downloads& downloads, Opener& opener, const std::string& path, bool reveal);

// Hands an http(s) or mailto: address to the desktop's browser or mail program.
Result<Json> open_external(Opener& opener, const std::string& url);

}  // namespace velmora
