#include "shares/mount_records.hpp"

#include <vector>

namespace velmora {

MountClient::MountClient(asio::any_io_executor executor, std::shared_ptr<ShareChannel> channel)
    : executor(std::move(executor)), channel(std::move(channel)) {}

void MountClient::close() {
    closed_.store(true);
    // Dropped outside the lock: each drop wakes its waiter.
    auto dropped = pending.with([](std::map<uint32_t, OneShotSender<FsrpcFrame>>& slots) { return std::exchange(slots, {}); });
}

MountRecord::MountRecord(asio::any_io_executor executor, std::string share, std::string label, std::string host,
                         char letter, std::shared_ptr<ShareConnection> connection, std::shared_ptr<MountClient> client)
    : share(std::move(share)), label(std::move(label)), host(std::move(host)), letter(letter),
      connection(std::move(connection)), client(std::move(client)), stop(std::move(executor)) {}

Json mount_record_json(const MountRecord& record) {
    Json out = Json::object();
    out["share"] = record.share;
    out["label"] = record.label;
    out["host"] = record.host;
    out["letter"] = std::string(1, record.letter);
    out["mounted"] = record.mounted.load();
    out["granted"] = record.granted.load();
    out["writable"] = record.writable.load();
    out["bytes"] = record.bytes.load();
    out["written"] = record.written.load();
    out["link"] = record.link.copy();
    const auto ended = record.ended.copy();
    out["ended"] = ended ? Json(*ended) : Json(nullptr);
    return out;
}

}  // namespace velmora
