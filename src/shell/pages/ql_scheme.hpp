#pragma once
// The ql scheme: the trusted pages from the UI root, and the built-in pages.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/web/scheme.hpp"

namespace velmora {

class CloudSession;
class Runtime;
class Store;
class UiQueue;

// The content type of a file by the extension of its name.
std::string_view content_type_for(std::string_view file_name);

// 404 with the text as body and no content type.
SchemeResponse plain_response(std::string text);

// A file of the UI root for a request path; 403 when the path leads outside the root.
SchemeResponse serve_ui_file(const std::filesystem::path& ui_root, std::string_view request_path);

// The built-in pages of the tabs, /newtab, /error and /crash (each also with a final "/"),
// made from the store as it is now; nothing for any other path.
std::optional<SchemeResponse> serve_builtin_page(std::string_view path, std::string_view query, const Store& store);

// Every request of the ql scheme: /go (answered later, from a task of the runtime, with the
// cloud link's one-time login when `cloud` is given), the built-in pages once the store exists
// (`store` null before), else a file of the UI root.
void serve_ql_request(Runtime& runtime, UiQueue& ui, const std::filesystem::path& ui_root, const Store* store,
                      std::shared_ptr<CloudSession> cloud, const SchemeRequest& request, SchemeResponder responder);

}  // namespace velmora
