#pragma once
// Reads the engine's load failures (a GLib error domain and code) for the error page.
#include <string>
#include <string_view>

namespace velmora {

struct LoadFailure {
    // False for loads that ended on purpose: cancelled, replaced by a newer load, or turned
    // into a download. Those show no error page.
    bool show_error_page = false;
    // The error page's code for the failure (the numbering web browsers use, e.g. "-105" for
    // a name that does not resolve); empty when no code fits.
    std::string code;
};

// The error page's code for a port browsers keep web pages off.
inline constexpr std::string_view kBlockedPortCode = "-312";

LoadFailure classify_load_failure(const std::string& domain, int code);

}  // namespace velmora
