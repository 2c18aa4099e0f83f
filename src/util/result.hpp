#pragma once
// Errors are values: a result or a whole English sentence the user can act on.
#include <string>
#include <tl/expected.hpp>

namespace velmora {

template <class T>
using Result = tl::expected<T, std::string>;

inline tl::unexpected<std::string> fail(std::string message) {
    return tl::unexpected<std::string>(std::move(message));
}

}  // namespace velmora
