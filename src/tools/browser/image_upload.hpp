#pragma once
// Putting a file into a file input of the active tab, which no page script can do through the
// system's file dialog: the file comes from the disk (behind the system-action gate), from the
// side panel's staged upload, from the conversation's latest image, or from a fresh screenshot.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/runtime.hpp"
#include "tools/browser/screenshots.hpp"
#include "util/json.hpp"

namespace velmora {

class Brain;
class Store;

// Files from the disk larger than this are refused; one of exactly this size is sent.
inline constexpr uint64_t kUploadFileLimit = 33554432;
inline constexpr size_t kUploadNameChars = 120;

// Asks the system-action gate about an action {"name", "args", "label"} with the caller's
// settings: nothing when it may run, else the refusal text for the model.
using SystemActionGate = std::function<Task<std::optional<std::string>>(Json action, Json settings)>;

// The media type of a file name by its extension; "application/octet-stream" for any other.
std::string media_type_for(std::string_view file_name);

// The side panel's "stagedUpload" when it is an object with a truthy "data".
std::optional<Json> staged_upload(const Store& store);

struct UploadDeps {
    SystemActionGate gate;
    // The screenshot source: a fresh screenshot of the tab, without marks.
    std::function<Task<ToolOutput>(Json settings)> screenshot;
    // Hands the file to the active tab's page: the page action "set_file" with these members,
    // answered as its text.
    std::function<Task<std::string>(Json extra)> set_file;
};

Task<std::string> upload_image_tool(Brain& brain, Json args, Json settings, UploadDeps deps);

}  // namespace velmora
