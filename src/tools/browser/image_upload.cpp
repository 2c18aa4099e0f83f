#include "tools/browser/image_upload.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "brain/brain.hpp"
#include "brain/conversations/conversations.hpp"
#include "shell/app_state.hpp"
#include "shell/store/store.hpp"
#include "tools/browser/tab_lookup.hpp"
#include "util/base64.hpp"
#include "util/js_string.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNoStagedFile =
    "No file is staged. Click the upload (↥) button in AI Velmora to choose a file, then ask again.";
constexpr const char* kNothingToUpload =
    "No file or image to upload yet. Click the upload (↥) button in AI Velmora to choose a file from your device, or "
    "paste/attach an image (the paperclip) — or call upload_image with source \"screenshot\".";
constexpr const char* kNoPath =
    "No path given. Pass the file's absolute path in `path` (e.g. \"C:\\\\Users\\\\me\\\\photo.jpg\").";

std::string default_extension(const Json& upload) {
    const Json* type = json_member(upload, "mediaType");
    const std::string t = type && type->is_string() ? type->get<std::string>() : "";
    if (t == "image/jpeg") return "jpg";
    if (t == "image/webp") return "webp";
    if (t == "image/gif") return "gif";
    return "png";
}

// What reading the file gave: the upload object, or the text for the model.
struct FileRead {
    std::optional<Json> upload;
    std::string failure;
};

FileRead read_upload_file(const std::string& p) {
    const fs::path path(p);
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec) return {std::nullopt, fmt::format("Could not read {}: {}", p, ec.message())};
    if (fs::is_directory(status)) return {std::nullopt, fmt::format("{} is a directory, not a file.", p)};
    const uintmax_t size = fs::file_size(path, ec);
    if (ec) return {std::nullopt, fmt::format("Could not read {}: {}", p, ec.message())};
    if (size > kUploadFileLimit)
        return {std::nullopt, fmt::format("{} is {:.1f} MB, over the {} MB upload limit.", p,
                                          static_cast<double>(size) / 1048576.0, kUploadFileLimit / 1048576)};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {std::nullopt, fmt::format("Could not read {}: {}", p, std::generic_category().message(errno))};
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {std::nullopt, fmt::format("Could not read {}: the file could not be read to its end", p)};
    Json upload = Json::object();
    upload["data"] = base64_encode(bytes);
    const std::string name = path.filename().string();
    upload["mediaType"] = media_type_for(name);
    upload["name"] = utf8_lossy(name);
    upload["size"] = static_cast<uint64_t>(bytes.size());
    return {std::move(upload), {}};
}

// The newest image of the conversation: a user's last attached image, or a tool result's image.
std::optional<Json> latest_conversation_image(const Json& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const Json* role = json_member(*it, "role");
        const std::string r = role && role->is_string() ? role->get<std::string>() : "";
        if (r == "user") {
            const Json* images = json_member(*it, "images");
            if (!images || !images->is_array() || images->empty()) continue;
            const Json& last = images->back();
            const Json* data = json_member(last, "data");
            if (!last.is_object() || !data || is_falsy(*data)) continue;
            const Json* type = json_member(last, "mediaType");
            return Json{{"mediaType", type && is_truthy(*type) ? *type : Json("image/png")}, {"data", *data}};
        }
        if (r == "tool") {
            const Json* results = json_member(*it, "results");
            if (!results || !results->is_array()) continue;
            for (auto res = results->rbegin(); res != results->rend(); ++res) {
                const Json* image = json_member(*res, "image");
                const Json* data = image ? json_member(*image, "data") : nullptr;
                if (!data || is_falsy(*data)) continue;
                const Json* type = json_member(*image, "mediaType");
                return Json{{"mediaType", type && is_truthy(*type) ? *type : Json("image/jpeg")}, {"data", *data}};
            }
        }
    }
    return std::nullopt;
}


}  // namespace

std::string media_type_for(std::string_view file_name) {
    static const std::map<std::string, std::string, std::less<>> types{
        {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
        {"webp", "image/webp"}, {"bmp", "image/bmp"}, {"svg", "image/svg+xml"}, {"ico", "image/x-icon"},
        {"tif", "image/tiff"}, {"tiff", "image/tiff"}, {"heic", "image/heic"}, {"avif", "image/avif"},
        {"pdf", "application/pdf"}, {"txt", "text/plain"}, {"md", "text/markdown"}, {"csv", "text/csv"},
        {"json", "application/json"}, {"xml", "application/xml"}, {"zip", "application/zip"},
        {"mp4", "video/mp4"}, {"webm", "video/webm"}, {"mov", "video/quicktime"}, {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"}, {"ogg", "audio/ogg"}, {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    };
    const std::string ext = fs::path(std::string(file_name)).extension().string();
    if (ext.size() < 2) return "application/octet-stream";
    const auto it = types.find(ascii_lower(std::string_view(ext).substr(1)));
    return it == types.end() ? "application/octet-stream" : it->second;
}

std::optional<Json> staged_upload(const Store& store) {
    Json staged = store.store_get("stagedUpload");
    const Json* data = json_member(staged, "data");
    if (!staged.is_object() || !data || is_falsy(*data)) return std::nullopt;
    return staged;
}

Task<std::string> upload_image_tool(Brain& brain, Json args, Json settings, UploadDeps deps) {
    const Json* source_arg = json_member(args, "source");
    std::string source;
    if (source_arg && source_arg->is_string()) {
        const std::string s = source_arg->get<std::string>();
        if (s == "screenshot" || s == "file" || s == "last" || s == "path") source = s;
    }
    if (source.empty()) {
        const Json* path = json_member(args, "path");
        source = path && is_truthy(*path) ? "path" : "last";
    }

    Json upload;
    if (source == "path") {
        const std::string p(trim_unicode(value_to_string_or_empty(json_member(args, "path"))));
        if (p.empty()) co_return std::string(kNoPath);
        Json action = Json{{"name", "upload_image"}, {"args", args}, {"label", "Upload file: " + p}};
        if (!deps.gate) co_return std::string("Files on this computer cannot be uploaded here: no one can approve reading them.");
        Json gate_settings = settings;
        auto refusal = co_await deps.gate(std::move(action), std::move(gate_settings));
        if (refusal) co_return *refusal;
        auto reader = [p] { return read_upload_file(p); };
        FileRead read = co_await run_blocking(brain.runtime.blocking_pool(), std::move(reader));
        if (!read.upload) co_return read.failure;
        upload = std::move(*read.upload);
    } else if (source == "file") {
        auto staged = staged_upload(*brain.app.store);
        if (!staged) co_return std::string(kNoStagedFile);
        upload = std::move(*staged);
    } else if (source == "last") {
        if (auto staged = staged_upload(*brain.app.store)) {
            upload = std::move(*staged);
        } else {
            const auto conversation = run_conversation(brain);
            if (!conversation) co_return std::string(kNothingToUpload);
            auto found = latest_conversation_image(load_conversation_messages(*brain.app.store, *conversation));
            if (!found) co_return std::string(kNothingToUpload);
            upload = std::move(*found);
        }
    } else {
        Json shot_settings = settings;
        ToolOutput shot = co_await deps.screenshot(std::move(shot_settings));
        if (!shot.image) co_return shot.text;
        upload = Json{{"mediaType", json_member_or_null(*shot.image, "mediaType")}, {"data", json_member_or_null(*shot.image, "data")}};
    }

    const Json* filename = json_member(args, "filename");
    const Json* own_name = json_member(upload, "name");
    std::string name;
    if (filename && is_truthy(*filename)) name = js_string_or_undefined(filename);
    else if (own_name && is_truthy(*own_name)) name = js_string_or_undefined(own_name);
    else name = "image." + default_extension(upload);
    name = std::string(utf8_prefix(name, kUploadNameChars));

    Json extra = Json::object();
    extra["index"] = json_member_or_null(args, "index");
    extra["data"] = json_member_or_null(upload, "data");
    extra["mediaType"] = json_member_or_null(upload, "mediaType");
    extra["name"] = name;
    std::string answer = co_await deps.set_file(std::move(extra));
    co_return answer;
}

}  // namespace velmora
