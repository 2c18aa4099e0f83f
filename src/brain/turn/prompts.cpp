#include "brain/turn/prompts.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "brain/turn/prompt_texts.hpp"
#include "util/js_string.hpp"
#include "util/text.hpp"

namespace velmora {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// nullopt with missing=true when the file does not exist.
Result<std::string> read_text_file(const std::filesystem::path& path, bool& missing) {
    missing = false;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        const int err = errno;
        if (err == ENOENT) {
            missing = true;
            return fail("The file does not exist.");
        }
        return fail(fmt::format("Could not open {}: {}.", path.string(), std::strerror(err)));
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        const size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
        text.append(buffer, n);
        if (n < sizeof buffer) break;
    }
    if (std::ferror(file.get()))
        return fail(fmt::format("Could not read {}: {}.", path.string(), std::strerror(errno)));
    if (!is_valid_utf8(text)) return fail(fmt::format("The file {} is not valid UTF-8 text.", path.string()));
    return text;
}

void write_default_file(const std::filesystem::path& folder, const std::filesystem::path& path,
                        const std::string& text) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

Result<std::string> load_prompt_file_blocking(const std::filesystem::path& folder, const std::string& name,
                                              const std::string& default_text) {
    const std::filesystem::path path = folder / name;
    bool missing = false;
    Result<std::string> text = read_text_file(path, missing);
    if (text || !missing) return text;
    write_default_file(folder, path, default_text);
    return default_text;
}

Task<Result<std::string>> load_prompt_file_on_pool(std::filesystem::path folder, std::string name,
                                                   std::string default_text) {
    co_return load_prompt_file_blocking(folder, name, default_text);
}

std::string profile_line_value(const Json& profile, const char* key) {
    const Json* v = json_member(profile, key);
    return squash_whitespace(v ? value_to_string_or_empty(*v) : std::string(), 200);
}

}  // namespace

WorkspacePromptTexts WorkspacePromptCache::snapshot() const {
    std::lock_guard lock(mutex_);
    return texts_;
}

void WorkspacePromptCache::set_loaded(std::string soul, std::string user) {
    std::lock_guard lock(mutex_);
    texts_.soul = std::move(soul);
    texts_.user = std::move(user);
    texts_.loaded = true;
}

void WorkspacePromptCache::set_not_loaded() {
    std::lock_guard lock(mutex_);
    texts_.loaded = false;
}

std::filesystem::path workspace_prompt_folder(const std::filesystem::path& data_dir) { return data_dir / ".aivelmora"; }

std::string resolve_provider_key(const Json& settings) {
    const Json* p = json_member(settings, "provider");
    if (p && p->is_string()) {
        const std::string& s = p->get_ref<const std::string&>();
        for (const char* known : {"cloud", "claude", "openai", "gemini", "custom", "local"})
            if (s == known) return s;
    }
    return "cloud";
}

std::string user_profile_section(const Json& settings) {
    const Json* profile_ptr = json_member(settings, "userProfile");
    const Json profile = profile_ptr ? *profile_ptr : Json();
    const Json* share = json_member(profile, "share");
    if (share && share->is_boolean() && !share->get<bool>()) return "";

    const std::string name = profile_line_value(profile, "name");
    const std::string role = profile_line_value(profile, "role");
    const std::string location = profile_line_value(profile, "location");
    const Json* about_ptr = json_member(profile, "about");
    const std::string about(
        utf8_prefix(trim_unicode(about_ptr ? value_to_string_or_empty(*about_ptr) : std::string()), 2000));

    std::vector<std::string> lines;
    if (!name.empty()) lines.push_back("- Name: " + name);
    if (!role.empty()) lines.push_back("- Role: " + role);
    if (!location.empty()) lines.push_back("- Location: " + location);
    if (!about.empty()) lines.push_back("- About: " + about);
    if (lines.empty()) return "";
    std::string out =
        "\n\nAbout the user (their saved profile \u2014 use it to personalize your help; don't recite it back "
        "unprompted):\n";
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += "\n";
        out += lines[i];
    }
    return out;
}

std::string build_system_prompt(const WorkspacePromptTexts& texts, const Json& settings) {
    std::string prompt;
    if (resolve_provider_key(settings) == "local") {
        prompt = kLocalModelText;
    } else {
        prompt = kDirectiveText;
        prompt += "\n\n";
        prompt += texts.loaded ? std::string_view(texts.soul) : kBaseText;
        prompt += "\n\n";
        prompt += kCognitiveProtocolText;

        const Json* automation = json_member(settings, "osAutomation");
        if (automation && is_truthy(*automation) && !(automation->is_string() && *automation == "off")) {
            prompt += "\n\n";
            prompt += kDesktopText;
            prompt += automation->is_string() && *automation == "ask" ? kConfirmationSentence : kAutomaticSentence;
        }
        prompt += kWorkingText;
        const Json* planning = json_member(settings, "planning");
        if (planning && is_truthy(*planning)) prompt += kPlanningText;
    }
    prompt += texts.loaded ? texts.user : user_profile_section(settings);

    const Json* custom_ptr = json_member(settings, "customSystemPrompt");
    const std::string custom_text = custom_ptr ? value_to_string_or_empty(*custom_ptr) : std::string();
    const std::string_view custom = trim_unicode(custom_text);
    if (!custom.empty()) {
        prompt += "\n\nUser's additional instructions:\n";
        prompt += custom;
    }
    return prompt;
}

std::string build_system_prompt(const WorkspacePromptCache& cache, const Json& settings) {
    return build_system_prompt(cache.snapshot(), settings);
}

Task<Result<std::string>> load_prompt_files(asio::thread_pool& pool, std::filesystem::path folder, std::string name,
                                            std::string default_text) {
    try {
        // A coroutine object, not a capturing lambda, so its state lives in its own frame.
        co_return co_await asio::co_spawn(
            pool.get_executor(), load_prompt_file_on_pool(std::move(folder), std::move(name), std::move(default_text)),
            asio::use_awaitable);
    } catch (const std::exception& e) {
        co_return fail(fmt::format("Could not read the prompt file: {}.", e.what()));
    }
}

Task<void> workspace_prompt_text(WorkspacePromptCache& cache, asio::thread_pool& pool,
                                 std::optional<std::filesystem::path> data_dir, Json settings) {
    if (!data_dir) {
        cache.set_not_loaded();
        co_return;
    }
    const std::filesystem::path folder = workspace_prompt_folder(*data_dir);
    Result<std::string> soul = co_await load_prompt_files(pool, folder, "SOUL.md", std::string(kBaseText));
    if (!soul) {
        cache.set_not_loaded();
        co_return;
    }
    Result<std::string> user = co_await load_prompt_files(pool, folder, "USER.md", user_profile_section(settings));
    if (!user) {
        cache.set_not_loaded();
        co_return;
    }
    cache.set_loaded(std::move(*soul), std::move(*user));
}

}  // namespace velmora
