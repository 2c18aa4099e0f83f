#pragma once
// The Google sign-in of Gemini: the stored access token while it is fresh, else a new one from
// the refresh grant, written back into the stored record. Concurrent callers with a stale record
// wait for one refresh under the sign-ins' lock.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "providers/context.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora {

inline constexpr std::string_view kNotSignedInToGoogleText =
    "Not signed in to Google. Open Settings → Providers and sign in with Google.";

struct GoogleAccess {
    std::string access;
    std::string project;  // the Cloud project to bill; empty when the record names none
};

// The access token of "googleAuth" and its project, refreshed when it is due, or the sentence
// to show. The stop ends the wait for the lock and the token request; giving up frees the lock.
Task<Result<GoogleAccess>> google_access_token(const ProviderContext& ctx, StopSignal& stop);

}  // namespace velmora
