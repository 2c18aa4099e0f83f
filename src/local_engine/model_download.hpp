#pragma once
// Model downloads: the file streamed into ID.gguf.part, hashed (SHA-256) as it is written,
// then moved to ID.gguf and marked verified in ID.ok. A part file left by an earlier attempt
// (a stall, a cut, a server error, a stop) is continued with a Range request, and the digest is
// checked over the whole file at the end; nothing whose digest is not known is downloaded.
// A download stays on https once it starts there, and a body longer than the model list's size
// is discarded as soon as it grows past it.
#include <memory>
#include <string>

#include "local_engine/engine_state.hpp"
#include "platform/net/http_client.hpp"

namespace velmora {

inline constexpr std::string_view kUnknownDigestText =
    "This model's checksum is not known yet — refresh the model list, then download it.";

// The command: checks, then the download task in the background; the status payload.
Task<Result<Json>> local_download(std::shared_ptr<LocalEngineState> state, std::string model_id);

// Downloads `model` for the download of `generation`; reports through the status only.
Task<void> download_model_task(std::shared_ptr<LocalEngineState> state, LocalModel model, uint64_t generation);

// The client's wording of a failure: "error sending request for url (…)", "error following
// redirect for url (…)", "error decoding response body", "builder error".
std::string http_failure_description(HttpFailure failure, const std::string& url);
// "HTTP status client error (404 Not Found) for url (…)", "HTTP status server error (…)".
std::string http_status_description(int status, const std::string& url);
// The system's text of an error number: "No space left on device (os error 28)".
std::string os_error_text(int error);

}  // namespace velmora
