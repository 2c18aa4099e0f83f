#include "cloud/server_messages.hpp"

#include <utility>
#include <variant>

namespace velmora {

bool cloud_outbox_send(CloudOutbox& outbox, const DeviceToServer& message) {
    return outbox.push(device_message_to_text(message));
}

Task<void> handle_server_message(std::shared_ptr<Brain>, std::shared_ptr<CloudOutbox> outbox,
                                 std::shared_ptr<ConnectionTables>, ServerToDevice message) {
    // The cloud's requests (commands, files, tools, shares) are not carried out by this
    // version; a ping is answered so the cloud sees the device alive.
    if (std::holds_alternative<Ping>(message)) cloud_outbox_send(*outbox, Pong{});
    co_return;
}

}  // namespace velmora
