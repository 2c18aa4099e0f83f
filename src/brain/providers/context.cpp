#include "brain/providers/context.hpp"

namespace velmora {

Task<Result<std::string>> ProviderContext::cloud_access_token() const {
    if (!cloud_token_)
        co_return fail("Not signed in to AI Velmora. Open the model menu and sign in to use the cloud models.");
    co_return co_await cloud_token_();
}

}  // namespace velmora
