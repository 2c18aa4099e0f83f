#include "platform/web/load_errors.hpp"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

namespace velmora {

namespace {

bool is_domain(const std::string& domain, GQuark quark) { return domain == g_quark_to_string(quark); }

}  // namespace

LoadFailure classify_load_failure(const std::string& domain, int code) {
    if (is_domain(domain, WEBKIT_NETWORK_ERROR) && code == WEBKIT_NETWORK_ERROR_CANCELLED) return {false, ""};
    if (is_domain(domain, G_IO_ERROR) && code == G_IO_ERROR_CANCELLED) return {false, ""};
    if (is_domain(domain, WEBKIT_POLICY_ERROR) && code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)
        return {false, ""};
    // The engine keeps web pages off ports of other services (1, 25, 6000, …).
    if (is_domain(domain, WEBKIT_POLICY_ERROR) && code == WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT)
        return {true, std::string(kBlockedPortCode)};
    if (is_domain(domain, G_RESOLVER_ERROR)) return {true, "-105"};
    if (is_domain(domain, G_TLS_ERROR)) return {true, "-202"};
    if (is_domain(domain, G_IO_ERROR)) {
        switch (code) {
            case G_IO_ERROR_CONNECTION_REFUSED: return {true, "-102"};
            case G_IO_ERROR_TIMED_OUT: return {true, "-118"};
            case G_IO_ERROR_HOST_UNREACHABLE: return {true, "-109"};
            case G_IO_ERROR_NETWORK_UNREACHABLE: return {true, "-106"};
            case G_IO_ERROR_CONNECTION_CLOSED: return {true, "-100"};
            default: return {true, ""};
        }
    }
    return {true, ""};
}

}  // namespace velmora
