#pragma once
// What the shell uses of the account-cloud link: the cloud's base address and the one-time web
// login. The cloud subsystem implements it; until it is registered the shell falls back to the
// built-in cloud address and plain console addresses.
#include <string>

#include "platform/async/runtime.hpp"
#include "util/result.hpp"

namespace velmora {

class CloudSession {
public:
    virtual ~CloudSession() = default;

    // The settings' cloud base address when set, else the linked session's, else the built-in
    // one; never with a trailing "/". Never fails.
    virtual std::string cloud_base_url() = 0;

    // The address of a one-time web login that opens `path` (beginning with "/") in the web
    // console, or a sentence saying why there is none (not linked, the service failed).
    virtual Task<Result<std::string>> cloud_web_login_url(std::string base, std::string path) = 0;
};

// The cloud base address with or without a registered cloud link; the built-in one when the
// link's is not an http(s) address.
std::string cloud_base_or_builtin(CloudSession* cloud);

class Store;

// What the shell knows of the cloud before the cloud link is built: the base address from the
// store (the setting first, then a stored session), and no one-time web login.
class StoredCloudSession final : public CloudSession {
public:
    explicit StoredCloudSession(const Store& store) : store_(store) {}
    std::string cloud_base_url() override;
    Task<Result<std::string>> cloud_web_login_url(std::string base, std::string path) override;

private:
    const Store& store_;
};

}  // namespace velmora
