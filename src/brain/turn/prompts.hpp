#pragma once
// The system prompt of every agent and sub-agent model run, and the two workspace prompt files the
// user may edit: SOUL.md (the persona) and USER.md (what the assistant knows about the user), in
// ".aivelmora" of the data directory. Missing files are created with their default texts.
//
// A run first refreshes the cache from the files (workspace_prompt_text) and then builds the prompt
// from the cache alone, so building never touches the disk.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "platform/async/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

struct WorkspacePromptTexts {
    std::string soul;
    std::string user;
    bool loaded = false;  // the last refresh read both files
};

// The brain's cache of the two files. Each refresh replaces it in one step, so a prompt always
// pairs the soul and user texts of a single refresh.
class WorkspacePromptCache {
public:
    WorkspacePromptTexts snapshot() const;
    void set_loaded(std::string soul, std::string user);
    // Keeps the texts of an earlier refresh but stops them from being used.
    void set_not_loaded();

private:
    mutable std::mutex mutex_;
    WorkspacePromptTexts texts_;
};

// The data directory joined with ".aivelmora".
std::filesystem::path workspace_prompt_folder(const std::filesystem::path& data_dir);

// The provider a run uses: the settings' "provider" when it is a known key, else "cloud".
std::string resolve_provider_key(const Json& settings);

// "\n\nAbout the user (...):\n- Name: ..." from settings "userProfile", or "" when nothing is shared.
std::string user_profile_section(const Json& settings);

std::string build_system_prompt(const WorkspacePromptTexts& texts, const Json& settings);
std::string build_system_prompt(const WorkspacePromptCache& cache, const Json& settings);

// The whole file folder/name as UTF-8 text. A missing file is created (folder included) with
// `default_text`, which is then the answer even when creating it failed. Any other failure
// (no permission, not UTF-8, a read error) is an error sentence. The file work runs on `pool`.
Task<Result<std::string>> load_prompt_files(asio::thread_pool& pool, std::filesystem::path folder, std::string name,
                                            std::string default_text);

// Refreshes `cache` from SOUL.md and USER.md under `data_dir` (none: the cache is marked not
// loaded). USER.md is created from the profile of `settings`. Never fails. `cache` and `pool`
// must outlive the call.
Task<void> workspace_prompt_text(WorkspacePromptCache& cache, asio::thread_pool& pool,
                                 std::optional<std::filesystem::path> data_dir, Json settings);

}  // namespace velmora
