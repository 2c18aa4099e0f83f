#pragma once
// Custom URI schemes of the web views. A handler receives each request with a responder and may
// answer at once or later; the responder answers exactly once, on the GTK thread.
#include <functional>
#include <string>
#include <utility>
#include <vector>

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace velmora {

struct SchemeRequest {
    std::string uri;
    std::string path;   // without the query
    std::string query;  // after "?", empty when there is none
    std::string method;
};

struct SchemeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // in order; "content-type" among them
    std::string body;
};

class SchemeResponder {
public:
    explicit SchemeResponder(WebKitURISchemeRequest* request);
    SchemeResponder(SchemeResponder&& other) noexcept;
    SchemeResponder& operator=(SchemeResponder&&) = delete;
    SchemeResponder(const SchemeResponder&) = delete;
    // A responder dropped without answering fails the load rather than leaving it hanging.
    ~SchemeResponder();

    void respond(SchemeResponse response);

private:
    WebKitURISchemeRequest* request_;
};

using SchemeHandler = std::function<void(const SchemeRequest&, SchemeResponder)>;

// Registers the scheme on the shared web context as secure and CORS-enabled. GTK thread, before
// any web view exists.
void register_uri_scheme(const std::string& scheme, SchemeHandler handler);

}  // namespace velmora
