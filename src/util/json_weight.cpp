#include "util/json_weight.hpp"

namespace velmora {

size_t json_weight(const Json& value) {
    constexpr size_t kNode = sizeof(Json);
    switch (value.type()) {
        case Json::value_t::string:
            return kNode + value.get_ref<const std::string&>().size();
        case Json::value_t::binary:
            return kNode + value.get_binary().size();
        case Json::value_t::array: {
            size_t total = kNode;
            for (const Json& element : value) total += json_weight(element);
            return total;
        }
        case Json::value_t::object: {
            size_t total = kNode;
            for (auto it = value.begin(); it != value.end(); ++it) total += it.key().size() + json_weight(it.value());
            return total;
        }
        default:
            return kNode;
    }
}

}  // namespace velmora
