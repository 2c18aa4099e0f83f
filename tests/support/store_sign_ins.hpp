#pragma once
// The providers' sign-ins over a real store: records read from and written to the "local" area,
// as the program keeps them.
#include <memory>
#include <string>
#include <string_view>

#include "providers/context.hpp"
#include "shell/store/store.hpp"

namespace velmora::testing {

// The store must outlive the sign-ins.
inline std::shared_ptr<SignIns> store_sign_ins(asio::any_io_executor executor, Store& store) {
    SignInRecords records;
    records.load = [&store](std::string_view key) { return store.store_get(key); };
    records.save = [&store](std::string_view key, Json value) {
        store.store_write_area("local", Json{{std::string(key), std::move(value)}});
    };
    records.save_if_refresh = [&store](std::string_view key, const Json& refresh, Json value) {
        bool written = false;
        store.store_update("local", key, [&](std::optional<Json> current) -> std::optional<Json> {
            if (!current || !json_equal(json_member_or_null(*current, "refresh"), refresh)) return std::nullopt;
            written = true;
            return std::move(value);
        });
        return written;
    };
    return std::make_shared<SignIns>(std::move(executor), std::move(records));
}

}  // namespace velmora::testing
