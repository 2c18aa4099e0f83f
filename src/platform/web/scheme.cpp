#include "platform/web/scheme.hpp"

#include <webkit2/webkit2.h>

#include <memory>

#include "util/text.hpp"

namespace velmora {

namespace {

struct SchemeBinding {
    SchemeHandler handler;
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* binding = static_cast<SchemeBinding*>(data);
    SchemeRequest req;
    req.uri = webkit_uri_scheme_request_get_uri(request) ? webkit_uri_scheme_request_get_uri(request) : "";
    req.method = webkit_uri_scheme_request_get_http_method(request) ? webkit_uri_scheme_request_get_http_method(request) : "GET";
    // The path from WebKit is already decoded in places; take path and query from the raw URI so
    // percent-escapes reach the handler exactly as the page wrote them.
    std::string rest = req.uri;
    const size_t scheme_end = rest.find("://");
    if (scheme_end != std::string::npos) {
        rest = rest.substr(scheme_end + 3);
        const size_t slash = rest.find('/');
        rest = slash == std::string::npos ? "/" : rest.substr(slash);
    }
    const size_t hash = rest.find('#');
    if (hash != std::string::npos) rest.resize(hash);
    const size_t q = rest.find('?');
    req.path = q == std::string::npos ? rest : rest.substr(0, q);
    req.query = q == std::string::npos ? "" : rest.substr(q + 1);
    binding->handler(req, SchemeResponder(request));
}

}  // namespace

SchemeResponder::SchemeResponder(WebKitURISchemeRequest* request) : request_(request) { g_object_ref(request_); }

SchemeResponder::SchemeResponder(SchemeResponder&& other) noexcept : request_(std::exchange(other.request_, nullptr)) {}

SchemeResponder::~SchemeResponder() {
    if (!request_) return;
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "The page could not be produced.");
    webkit_uri_scheme_request_finish_error(request_, error);
    g_error_free(error);
    g_object_unref(request_);
}

void SchemeResponder::respond(SchemeResponse response) {
    if (!request_) return;
    auto* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(response.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    bool has_type = false;
    for (const auto& [name, value] : response.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        if (ascii_lower(name) == "content-type") {
            webkit_uri_scheme_response_set_content_type(resp, value.c_str());
            has_type = true;
        }
    }
    // WebKit needs a type to show the body; the headers the page sees stay as given.
    if (!has_type) webkit_uri_scheme_response_set_content_type(resp, "text/plain");
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership of headers
    webkit_uri_scheme_request_finish_with_response(request_, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    g_object_unref(request_);
    request_ = nullptr;
}

void register_uri_scheme(const std::string& scheme, SchemeHandler handler) {
    WebKitWebContext* context = webkit_web_context_get_default();
    auto* binding = new SchemeBinding{std::move(handler)};  // lives as long as the context
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, binding, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace velmora
