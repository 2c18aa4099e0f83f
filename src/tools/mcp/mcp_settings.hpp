#pragma once
// The MCP servers as the user lists them in "mcpServers", and the sign-in records of HTTP
// servers under "mcpAuth:{id}": which entries are wanted, what a connection is built from (the
// resolved entry, with its bearer header), when two entries are the same connection (the
// fingerprint), and the refresh of an expiring access token.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/async/channels.hpp"
#include "platform/async/runtime.hpp"
#include "providers/sign_in_tokens.hpp"
#include "tools/mcp/mcp_connection.hpp"
#include "util/json.hpp"
#include "util/locked.hpp"

namespace velmora {

class Brain;
class HttpClient;

// True unless "expires" is truthy and more than a minute ahead; a value that is not an object
// counts as expiring.
bool mcp_token_expiring(const Json& record);

// The compact JSON of {t, c, a, e, u, h}: transport, command, args, env, url and headers. Two
// entries with the same fingerprint are the same connection; "id", "name", "enabled" and any
// other keys do not take part, and a new access token changes it (through the headers).
std::string mcp_config_fingerprint(const Json& entry);

// Whether an item is an enabled HTTP server whose bearer header is resolved: a truthy "enabled"
// (so also "yes" or 1, though only true connects) and the transport "http".
bool mcp_entry_takes_bearer(const Json& item);

// The entry a connection is built from. For a server that takes a bearer: a copy whose
// "headers" is the item's headers (an empty object when they are not one) plus
// "Authorization": "Bearer {token}", unless the token is missing or empty or the headers
// already have a truthy "Authorization" or "authorization". Every other item stays as it is.
Json resolve_mcp_entry(const Json& item, const std::optional<std::string>& token);

// The id under which an item is connected: its "id" when that is a non-empty text and its
// "enabled" is the value true; none otherwise.
std::optional<std::string> wanted_mcp_server_id(const Json& entry);

// The refresh-token grant's form fields, in order: grant_type, refresh_token, client_id, then
// client_secret and scope when the record has truthy ones.
TokenFormFields mcp_refresh_fields(const Json& record);

// The record after a refresh: a copy with "access", "refresh" and "expires" replaced (added at
// the end when missing) and every other key kept where it was.
Json refreshed_mcp_auth(const Json& record, const Json& reply);

// The server ids whose sign-in record a sync is refreshing right now: a second sync waits for
// the first's refresh and then reads its result, so a refresh token is spent once.
class McpRefreshGuard {
public:
    class Hold {
    public:
        Hold(McpRefreshGuard& guard, std::string id) : guard_(&guard), id_(std::move(id)) {}
        Hold(Hold&& other) noexcept : guard_(std::exchange(other.guard_, nullptr)), id_(std::move(other.id_)) {}
        Hold& operator=(Hold&&) = delete;
        ~Hold();

    private:
        McpRefreshGuard* guard_;
        std::string id_;
    };

    // Waits until no other sync holds the id, looking again every `poll`.
    Task<Hold> hold(std::string id, std::chrono::milliseconds poll);

    // A token an issuer gives for less than the expiry margin reads as expiring at once, and
    // writing it starts the next sync: without a pause every sync would refresh again. A token
    // this program was given is therefore used for one margin before it is refreshed again.
    void note_refreshed(const std::string& id, std::string access, std::chrono::steady_clock::time_point now);
    bool refreshed_recently(const std::string& id, std::string_view access, std::chrono::steady_clock::time_point now) const;

private:
    struct Refreshed {
        std::string access;
        std::chrono::steady_clock::time_point at;
    };
    Locked<std::set<std::string, std::less<>>> held_;
    Locked<std::map<std::string, Refreshed, std::less<>>> refreshed_;
};

// The access token of an enabled HTTP server: the stored one while it is fresh (or cannot be
// refreshed), a refreshed one otherwise, written back to the store; none when the server has no
// sign-in, or its refresh failed (the server is then connected without the header).
Task<std::optional<std::string>> mcp_access_token(std::shared_ptr<Brain> brain, HttpClient& http,
                                                  McpRefreshGuard& guard, std::string id, McpTimings timings,
                                                  StopSignal& stop);

}  // namespace velmora
